// Register pairing at the store: the window an administrator opens, the
// greetings of joining registers with their X25519 exchange, the six-digit
// codes both screens show, the decision, and the sealed connection the
// register collects.
//
// The pairing key binds the exchange to the request, the device and the
// certificate the store presents (its SHA-256 beside the store id), so a
// register shown another certificate on first contact displays another
// code. The store's private key and the shared secret live only for the
// greeting that made them. Every route here but info takes the pairing
// lock for its whole work; approval holds it while enrolment takes the
// store write lock (pairing lock first, always).
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db_crypto/crypto.hpp"
#include "store_service/server/handlers.hpp"

namespace vpos {

// Declaring a destructor leaves the struct without an implicit move, so moving an entry into the
// map copies the key. Each copy is wiped by its own destructor.
PendingPairing::~PendingPairing() { wipe_secret(pairing_key.data(), pairing_key.size()); }

// An entry that expires exactly now is removed, the same boundary as in find_pending_pairing. Only
// the greeting and the list purge; the other routes rely on that lookup to ignore expired entries.
void purge_pairings(PairingState& state, SessionClock::time_point now) {
  std::erase_if(state.pending, [&](const auto& entry) { return !(now < entry.second.expires_at); });
}

namespace {

// Counted in bytes and on the name as sent, surrounding white space included.
constexpr size_t kMaxRegisterName = 100;
// Whatever the store listens on: the register puts in the address it used.
constexpr const char* kPairedEndpoint = "127.0.0.1:43200";

StoreApiError refusal(const char* text) { return StoreApiError{text, 400}; }

// An expired entry counts as unknown even while it is still in the map. The pointer leads into the
// map and holds until that entry is erased, so it must not be kept beyond the pairing lock.
PendingPairing* find_pending_pairing(PairingState& state, const std::string& request_id, SessionClock::time_point now) {
  auto it = state.pending.find(request_id);
  if (it == state.pending.end() || !(now < it->second.expires_at)) return nullptr;
  return &it->second;
}

// Lists waiting requests only. It does not look at expiry, so the caller purges first.
json pairing_request_view(const PairingState& state) {
  json out = json::array();
  for (const auto& [id, entry] : state.pending)
    if (!entry.sealed_connection && !entry.denied)
      out.push_back(
          {{"requestId", id}, {"name", entry.hello.name}, {"code", pairing_verification_code(entry.pairing_key)}});
  return out;
}

// The request id is left out because the map lookup has already matched it. Keys are compared as
// text, so the same key in other letter case counts as changed.
bool same_greeting(const PairingHello& a, const PairingHello& b) {
  return a.device_id == b.device_id && a.public_key == b.public_key && a.name == b.name;
}

// The 32-byte key serves as a secret of 64 hex characters, so the register, which derives the same
// key, can open the result. Both clear texts are wiped before the outcome is looked at.
Result<std::string> seal_connection(const RegisterConnection& record, const Bytes32& pairing_key) {
  std::string secret = to_hex(pairing_key);
  std::string plain = encode_register_connection(record);
  auto sealed = encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  wipe_secret(secret);
  wipe_secret(plain);
  if (!sealed) return std::unexpected(sealed.error());
  return to_hex(*sealed);
}

}  // namespace

// Asks for no credential, since a joining register has none yet, and takes no lock because it
// touches no pairing state.
Handled handle_pairing_info(StoreServerState& s, const HttpRequest&) {
  auto certificate = read_store_certificate(s);
  if (!certificate) co_return std::unexpected(certificate.error());
  co_return json{{"storeId", s.store_id}, {"certificate", std::move(*certificate)}};
}

// Opening again restarts the 300 seconds and the greeting count but keeps the requests already
// pending.
Handled handle_pairing_open(StoreServerState& s, const HttpRequest& r) {
  auto admin = co_await require_store_admin(s, r);
  if (!admin) co_return std::unexpected(admin.error());
  auto held = co_await s.pairing_lock.acquire();
  s.pairing.open_until = s.now() + kPairingWindow;
  s.pairing.accepted = 0;
  co_return json{{"open", true}};
}

Handled handle_pairing_requests(StoreServerState& s, const HttpRequest& r) {
  auto admin = co_await require_store_admin(s, r);
  if (!admin) co_return std::unexpected(admin.error());
  auto held = co_await s.pairing_lock.acquire();
  const auto now = s.now();
  purge_pairings(s.pairing, now);
  // The flag and the list are independent: a request greeted at second 299 of the window stays
  // listed until second 599, long after open has turned false.
  const bool open = s.pairing.open_until && now < *s.pairing.open_until;
  co_return json{{"open", open}, {"requests", pairing_request_view(s.pairing)}};
}

Handled handle_pairing_hello(StoreServerState& s, const HttpRequest&, PairingHello hello) {
  auto certificate = read_store_certificate(s);
  if (!certificate) co_return std::unexpected(certificate.error());
  auto held = co_await s.pairing_lock.acquire();
  const auto now = s.now();
  PairingState& p = s.pairing;
  purge_pairings(p, now);
  if (!p.open_until || !(now < *p.open_until)) co_return std::unexpected(refusal("setup_pairing_closed"));
  // A repeat gets the same public key, so a register that lost the answer can ask again. This
  // comes before the limits, so repeats use up no slot, but the window must still be open.
  if (auto it = p.pending.find(hello.request_id); it != p.pending.end()) {
    if (!same_greeting(it->second.hello, hello)) co_return std::unexpected(refusal("Pairing identity changed"));
    co_return json{{"publicKey", it->second.store_public_key}};
  }
  // Approved and denied requests also fill a slot until they expire.
  if (p.pending.size() >= kMaxPendingPairings || p.accepted >= kMaxGreetingsPerWindow)
    co_return std::unexpected(refusal("setup_pairing_busy"));
  // The trimmed name only serves to refuse a blank one; the entry keeps the name as sent.
  const std::string_view name = trim_white_space(hello.name);
  if (!is_uuid_text(hello.request_id) || !is_uuid_text(hello.device_id) || name.empty() ||
      hello.name.size() > kMaxRegisterName)
    co_return std::unexpected(refusal("Invalid register identity"));
  // Counted before the key is examined, so a greeting with a bad key still uses one of the 32.
  ++p.accepted;

  auto own = x25519_generate();
  if (!own) co_return std::unexpected(store_unavailable());
  auto theirs = decode_hex(hello.public_key);
  if (!theirs || theirs->size() != 32) co_return std::unexpected(refusal("Invalid pairing key"));
  Bytes32 their_key;
  std::copy(theirs->begin(), theirs->end(), their_key.begin());
  auto shared = x25519_shared_secret(*own, their_key);
  // Certain X25519 public keys force an all-zero result whatever the private key is. Such a secret
  // is known to anyone, so it is refused.
  if (!shared || all_zero(*shared)) {
    if (shared) wipe_secret(shared->data(), shared->size());
    co_return std::unexpected(refusal("Invalid pairing key"));
  }
  const std::string fingerprint = sha256_hex(*certificate);
  PendingPairing entry;
  entry.pairing_key = lan_pairing_key(*shared, hello.request_id, hello.device_id, s.store_id + ":" + fingerprint);
  wipe_secret(shared->data(), shared->size());
  entry.store_public_key = to_hex(own->public_key);
  entry.expires_at = now + kPairingRequestLifetime;
  entry.hello = hello;
  // Copied first, because entry is given up to the map before the reply is built.
  std::string reply_key = entry.store_public_key;
  p.pending.emplace(hello.request_id, std::move(entry));
  co_return json{{"publicKey", std::move(reply_key)}};
}

Handled handle_pairing_approve(StoreServerState& s, const HttpRequest& r, PairDecisionBody body) {
  auto admin = co_await require_store_admin(s, r);
  if (!admin) co_return std::unexpected(admin.error());
  auto held = co_await s.pairing_lock.acquire();
  PendingPairing* entry = find_pending_pairing(s.pairing, body.request_id, s.now());
  if (!entry) co_return std::unexpected(refusal("setup_pairing_expired"));
  // A missing code becomes empty text and fails against the six digits. A denied request gives the
  // same answer as a wrong code.
  if (entry->denied || body.code.value_or("") != pairing_verification_code(entry->pairing_key))
    co_return std::unexpected(refusal("setup_pairing_mismatch"));
  // A repeated approval with the right code ends here, so the register is not enrolled twice.
  if (entry->sealed_connection) co_return json{{"approved", true}};

  EnrollBody enrol{entry->hello.name, kPairedEndpoint, entry->hello.device_id};
  auto record = co_await enroll_register(s, r, enrol);
  // The request stays waiting after a failed enrolment and can be approved again until it expires.
  if (!record) co_return std::unexpected(record.error());
  // Enrolment may have waited: the request can have expired meanwhile.
  entry = find_pending_pairing(s.pairing, body.request_id, s.now());
  if (!entry) co_return std::unexpected(store_unavailable());
  auto sealed = seal_connection(*record, entry->pairing_key);
  wipe_secret(record->credential);
  if (!sealed) co_return std::unexpected(store_unavailable());
  // This single assignment turns the request from waiting to approved: it leaves the
  // administrator's list, and the register's next poll gets the connection.
  entry->sealed_connection = std::move(*sealed);
  co_return json{{"approved", true}};
}

Handled handle_pairing_deny(StoreServerState& s, const HttpRequest& r, PairDecisionBody body) {
  auto admin = co_await require_store_admin(s, r);
  if (!admin) co_return std::unexpected(admin.error());
  auto held = co_await s.pairing_lock.acquire();
  PendingPairing* entry = find_pending_pairing(s.pairing, body.request_id, s.now());
  if (!entry) co_return std::unexpected(refusal("setup_pairing_expired"));
  // An approved register may already have collected its connection, so denial comes too late.
  // Denying twice is accepted, and no code is compared.
  if (entry->sealed_connection) co_return std::unexpected(refusal("Register is already paired"));
  entry->denied = true;
  co_return json{{"denied", true}};
}

// Needs only the request id, as the register still has no credential; what it gets can be opened
// only with the pairing key. Reading does not use the entry up, so a lost answer can be fetched
// again until expiry.
Handled handle_pairing_result(StoreServerState& s, const HttpRequest&, PairDecisionBody body) {
  auto held = co_await s.pairing_lock.acquire();
  PendingPairing* entry = find_pending_pairing(s.pairing, body.request_id, s.now());
  if (!entry) co_return std::unexpected(refusal("setup_pairing_expired"));
  if (entry->denied) co_return json{{"state", "denied"}, {"encrypted", nullptr}};
  if (entry->sealed_connection) co_return json{{"state", "complete"}, {"encrypted", *entry->sealed_connection}};
  co_return json{{"state", "waiting"}, {"encrypted", nullptr}};
}

}  // namespace vpos
