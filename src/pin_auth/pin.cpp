/*
 * Turns a typed PIN into ASCII digits, hashes it with Argon2id and checks it against stored PHC
 * strings. verify_pin_hash is the core: parse_phc rebuilds the variant, costs, salt and expected
 * hash from the text, BudgetHeld waits for a share of the process-wide memory budget, and Argon2
 * recomputes the hash for comparison. hash_pin and pin_is_held normalise first, then search the
 * held hashes through verifies_any, which comes back to verify_pin_hash. Verification never
 * touches the lockout state, so callers must ask pin_login_locked and report outcomes through
 * record_pin_attempt themselves.
 */
#include "pin_auth/pin.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <sys/mman.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/base64.hpp"
#include "common/os_random.hpp"
#include "pin_auth/verify_pin_hashes.hpp"

namespace vpos {

namespace {

// Unpadded standard Base64 as PHC strings use it. Refuses padding, foreign
// characters, impossible lengths and non-zero trailing bits, so a string has
// exactly one reading.
std::optional<std::vector<uint8_t>> decode_b64(std::string_view s) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = base64_digit(c);
    if (v < 0) return std::nullopt;
    // Fewer than 8 bits stay in acc between characters, so it cannot overflow. "TQ" is 19 then 16:
    // 19 * 64 + 16 = 1232, whose top 8 of 12 bits are 77, leaving 0. "TR" also gives 77 but leaves
    // 1 and is refused at the end.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

// A decimal without sign or leading zeros, at most `max`.
std::optional<uint32_t> parse_decimal(std::string_view s, uint32_t max) {
  // Ten digits at most keep v below 10^10, well inside 64 bits, so the comparison with max sees
  // the true value.
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > max) return std::nullopt;
  return uint32_t(v);
}

// The views point into s, which must outlive them. Empty parts are kept, so a leading separator
// gives an empty first part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

struct PhcArgon2 {
  argon2_type type = Argon2_id;
  uint32_t version = ARGON2_VERSION_13;
  // This and the two costs below stay in force where the parameter list leaves them out.
  uint32_t m = kPinHashMemoryKiB;
  uint32_t t = kPinHashIterations;
  uint32_t p = kPinHashLanes;
  std::vector<uint8_t> data;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> hash;
};

std::optional<PhcArgon2> parse_phc(std::string_view phc) {
  if (phc.size() > kMaxStoredHashText) return std::nullopt;
  auto fields = split(phc, '$');
  // "", id, [v=..], [params], salt, hash
  if (fields.size() < 4 || !fields[0].empty()) return std::nullopt;
  PhcArgon2 out;
  // Strings from before version 1.3 carry no "v=" field.
  out.version = ARGON2_VERSION_10;
  if (fields[1] == "argon2id") out.type = Argon2_id;
  else if (fields[1] == "argon2i") out.type = Argon2_i;
  else if (fields[1] == "argon2d") out.type = Argon2_d;
  else return std::nullopt;

  size_t i = 2;
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = parse_decimal(fields[i].substr(2), 255);
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return std::nullopt;
    out.version = *v;
    ++i;
  }
  // Base64 never contains '=', so a field with one is the parameter list.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    bool seen_m = false, seen_t = false, seen_p = false, seen_keyid = false, seen_data = false;
    for (auto param : split(fields[i], ',')) {
      size_t eq = param.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      auto name = param.substr(0, eq);
      auto value = param.substr(eq + 1);
      // std::exchange hands back the old flag, so the first use of a name passes and a repeat is
      // refused instead of overriding the earlier value.
      auto once = [](bool& seen) { return !std::exchange(seen, true); };
      if (name == "m") {
        auto v = parse_decimal(value, kMaxStoredMemoryKiB);
        if (!once(seen_m) || !v) return std::nullopt;
        out.m = *v;
      } else if (name == "t") {
        auto v = parse_decimal(value, kMaxStoredIterations);
        if (!once(seen_t) || !v) return std::nullopt;
        out.t = *v;
      } else if (name == "p") {
        auto v = parse_decimal(value, kMaxStoredLanes);
        if (!once(seen_p) || !v) return std::nullopt;
        out.p = *v;
      } else if (name == "keyid") {
        // Names a secret key we never hold; read for well-formedness only.
        auto v = decode_b64(value);
        if (!once(seen_keyid) || !v || v->size() > 8) return std::nullopt;
      } else if (name == "data") {
        auto v = decode_b64(value);
        if (!once(seen_data) || !v || v->size() > 32) return std::nullopt;
        out.data = std::move(*v);
      } else {
        return std::nullopt;
      }
    }
    ++i;
  }
  // Exactly salt and hash must remain, which also keeps fields[i + 1] in range. The strings
  // hash_pin writes split into 6 fields and arrive here with i = 4; a bare id, salt and hash split
  // into 4 with i = 2.
  if (fields.size() != i + 2) return std::nullopt;
  auto salt = decode_b64(fields[i]);
  auto hash = decode_b64(fields[i + 1]);
  if (!salt || !hash) return std::nullopt;
  if (salt->size() < ARGON2_MIN_SALT_LENGTH || salt->size() > 64) return std::nullopt;
  if (hash->size() < 10 || hash->size() > 64) return std::nullopt;
  // Argon2 needs at least 8 KiB per lane: p=4 requires m of 32 or more. p is at most 8 here, so
  // the product cannot overflow.
  if (out.t < 1 || out.p < 1 || out.m < 8 * out.p) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

}  // namespace

Result<std::string> normalize_pin(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (size_t i = 0; i < typed.size(); ++i) {
    auto b0 = static_cast<unsigned char>(typed[i]);
    if (i + 1 < typed.size()) {
      auto b1 = static_cast<unsigned char>(typed[i + 1]);
      // U+0660..U+0669 is D9 A0..A9; U+06F0..U+06F9 is DB B0..B9 in UTF-8.
      if (b0 == 0xD9 && b1 >= 0xA0 && b1 <= 0xA9) {
        out += char('0' + (b1 - 0xA0));
        ++i;
        continue;
      }
      if (b0 == 0xDB && b1 >= 0xB0 && b1 <= 0xB9) {
        out += char('0' + (b1 - 0xB0));
        ++i;
        continue;
      }
    }
    out += char(b0);
  }
  // Length is judged after conversion: four Arabic-Indic digits are 8 bytes as typed but 4
  // characters here. Other bytes were copied through and fail the digit test below.
  if (out.size() < 4 || out.size() > 8) return fail(kPinFormatError);
  for (char c : out)
    if (c < '0' || c > '9') return fail(kPinFormatError);
  return out;
}

Result<bool> pin_is_held(std::string_view pin, std::span<const std::string> held) {
  VPOS_TRY_ASSIGN(auto normalized, normalize_pin(pin));
  const bool held_by_any = verifies_any(normalized, held);
  OPENSSL_cleanse(normalized.data(), normalized.size());
  return held_by_any;
}

Result<std::string> hash_pin(std::string_view pin, std::span<const std::string> held) {
  VPOS_TRY_ASSIGN(auto normalized, normalize_pin(pin));
  if (verifies_any(normalized, held)) return fail(kPinInUseError);
  uint8_t salt[kPinHashSaltBytes];
  if (auto r = fill_os_random(salt, sizeof salt); !r) return wrap("Hash PIN", r.error());
  // The length includes the terminating NUL, which the resize below drops again.
  size_t encoded_len =
      argon2_encodedlen(kPinHashIterations, kPinHashMemoryKiB, kPinHashLanes, sizeof salt, kPinHashBytes, Argon2_id);
  std::string encoded(encoded_len, '\0');
  int rc = argon2id_hash_encoded(kPinHashIterations, kPinHashMemoryKiB, kPinHashLanes, normalized.data(),
                                 normalized.size(), salt, sizeof salt, kPinHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(std::string("Hash PIN: ") + argon2_error_message(rc));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

namespace {

// The memory the Argon2 verifications in flight hold, in KiB. A verification
// waits until its cost fits beside the others'; one whose cost alone exceeds
// the budget waits until it runs alone.
class VerifyMemoryBudget {
 public:
  void acquire(uint64_t kib) {
    std::unique_lock lock(mutex_);
    // The budget is 8 * 19456 = 155648 KiB. Two 65536 KiB hashes hold 131072; a third would make
    // 196608 and waits, while one of 19456 still fits at 150528.
    freed_.wait(lock, [&] { return in_use_ == 0 || in_use_ + kib <= kPinVerifyMemoryBudgetKiB; });
    in_use_ += kib;
  }
  void release(uint64_t kib) {
    {
      std::lock_guard lock(mutex_);
      in_use_ -= kib;
    }
    // Waiters have different costs, so all are woken to test their own: waking just one could pick
    // a hash that still does not fit.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t in_use_ = 0;
};

// Holds a share of the budget for its lifetime. Copying is deleted because two destructors would
// release one acquisition twice and wrap the unsigned count.
struct BudgetHeld {
  uint64_t kib;
  explicit BudgetHeld(uint64_t k) : kib(k) { budget().acquire(kib); }
  ~BudgetHeld() { budget().release(kib); }
  BudgetHeld(const BudgetHeld&) = delete;
  BudgetHeld& operator=(const BudgetHeld&) = delete;
  static VerifyMemoryBudget& budget() {
    static VerifyMemoryBudget one;
    return one;
  }
};

// Argon2's memory straight from the system rather than from malloc: freed
// blocks of this size would otherwise stay in each thread's arena, a hash's
// worth of resident memory per thread that ever verified.
int map_argon2_memory(uint8_t** memory, size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not null. *memory is then left untouched and argon2_ctx
  // returns an error, which verify_pin_hash answers with false.
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}

void unmap_argon2_memory(uint8_t* memory, size_t bytes) { munmap(memory, bytes); }

}  // namespace

bool verify_pin_hash(std::string_view normalized_pin, std::string_view phc) {
  if (phc.empty()) return false;
  auto parsed = parse_phc(phc);
  if (!parsed) return false;
  // parse_phc guarantees 10 to 64 bytes, so the comparison below never runs over zero bytes, which
  // would count as equal.
  std::vector<uint8_t> computed(parsed->hash.size());
  std::string pwd(normalized_pin);
  argon2_context ctx{};
  ctx.out = computed.data();
  ctx.outlen = uint32_t(computed.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = uint32_t(pwd.size());
  ctx.salt = parsed->salt.data();
  ctx.saltlen = uint32_t(parsed->salt.size());
  ctx.ad = parsed->data.empty() ? nullptr : parsed->data.data();
  ctx.adlen = uint32_t(parsed->data.size());
  ctx.t_cost = parsed->t;
  ctx.m_cost = parsed->m;
  ctx.lanes = parsed->p;
  ctx.threads = 1;  // lanes run one after another: no threads spawned per login
  ctx.version = parsed->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.allocate_cbk = map_argon2_memory;
  ctx.free_cbk = unmap_argon2_memory;
  int rc;
  {
    // The enclosing block ends the hold as soon as Argon2 returns, before the comparison. The
    // amount must match m_cost above, or the budget would not reflect the memory really mapped.
    BudgetHeld held(parsed->m);
    rc = argon2_ctx(&ctx, parsed->type);
  }
  if (rc != ARGON2_OK) return false;
  bool same = CRYPTO_memcmp(computed.data(), parsed->hash.data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  OPENSSL_cleanse(pwd.data(), pwd.size());
  return same;
}

PinAttemptLimiter& pin_attempt_limiter() {
  static PinAttemptLimiter limiter;
  return limiter;
}

void record_pin_attempt(PinAttempt outcome) {
  record_pin_attempt(pin_attempt_limiter(), outcome, PinAttemptLimiter::Clock::now());
}

void record_pin_attempt(PinAttemptLimiter& limiter, PinAttempt outcome, PinAttemptLimiter::Clock::time_point now) {
  try {
    std::lock_guard lock(limiter.mutex);
    if (outcome == PinAttempt::success) {
      limiter.failures = 0;
      limiter.locked_until.reset();
      return;
    }
    limiter.failures += 1;
    if (limiter.failures >= kPinFailuresBeforeLock) {
      // Counting starts afresh with the lock, so the next lock takes five more failures. A fifth
      // failure at 100 s locks until 400 s.
      limiter.failures = 0;
      limiter.locked_until = now + kPinLockoutPeriod;
    }
  } catch (const std::system_error&) {
    // An unusable lock records nothing.
  }
}

bool pin_login_locked(PinAttemptLimiter& limiter, PinAttemptLimiter::Clock::time_point now) {
  try {
    std::lock_guard lock(limiter.mutex);
    if (!limiter.locked_until) return false;
    // At exactly locked_until the lock is over. Expiry is applied here, on the next query, as no
    // timer clears it.
    if (*limiter.locked_until > now) return true;
    limiter.locked_until.reset();
    limiter.failures = 0;
    return false;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vpos
