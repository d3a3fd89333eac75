/*
 * Carries a pending join between its struct, its JSON text and its sealed file, and turns the
 * X25519 exchange into the six-digit code and the opened register connection. derive_pairing_key
 * is the centre: pairing_challenge makes the code from its key, and open_paired_identity uses the
 * same key, as hex, to decrypt the result, so both need the store's key in the intent first.
 * Endpoint parsing and the two reply readers stand apart from this. Nothing is remembered between
 * calls; whatever a step needs comes in through its arguments or from store-join.enc.
 */
#include "store_client/join.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "db_crypto/crypto.hpp"
#include "store_service/protocol/socket_address.hpp"

namespace vpos {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Takes the address in network byte order, as inet_pton writes it. The mask keeps the upper half
// of the second octet, so 172.16 to 172.31 pass (31 & 0xF0 is 16) and 172.32 does not (32 & 0xF0
// is 32).
bool private_v4(const uint8_t a[4]) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool private_v6(const uint8_t a[16]) {
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, loopback, 16) == 0) return true;
  // Clearing the lowest bit lets both 0xFC and 0xFD match.
  if ((a[0] & 0xFE) == 0xFC) return true;        // fc00::/7, unique local
  // Only the top two bits of the second byte count: fe80 to febf pass, while fec0 leaves 0xC0 and
  // fails.
  return a[0] == 0xFE && (a[1] & 0xC0) == 0x80;  // fe80::/10, link-local
}

// Bad hex and a wrong length both give none, and the caller picks the error text. The decoded
// bytes may be a private key, so the vector is wiped on the wrong-length path as well as after the
// copy.
std::optional<Bytes32> bytes32_from_hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes || bytes->size() != 32) {
    if (bytes) wipe_secret(bytes->data(), bytes->size());
    return std::nullopt;
  }
  Bytes32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  wipe_secret(bytes->data(), bytes->size());
  return out;
}

// decode_join_intent hands this object to register_connection_from_json, so the member names must
// stay the ones that codec reads. All six are written, even those a provisional connection leaves
// empty.
ordered_json connection_object(const RegisterConnection& c) {
  ordered_json o = ordered_json::object();
  o["storeId"] = c.store_id;
  o["registerId"] = c.register_id;
  o["deviceId"] = c.device_id;
  o["credential"] = c.credential;
  o["certificatePem"] = c.certificate_pem;
  o["endpoint"] = c.endpoint;
  return o;
}

}  // namespace

// The saved intent embeds this same object, and decode_join_intent insists on exactly four
// members. A member added here without changing that check would make saved joins undecodable.
ordered_json join_hello_json(const JoinHello& h) {
  ordered_json o = ordered_json::object();
  o["requestId"] = h.request_id;
  o["deviceId"] = h.device_id;
  o["name"] = h.name;
  o["publicKey"] = h.public_key;
  return o;
}

Result<std::string> parse_store_endpoint(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  SocketAddress address;
  address.port = kDefaultStorePort;
  if (auto given = parse_socket_address(trimmed)) {
    address = *given;
  } else {
    // A bare address, the default port.
    std::string bare(trimmed);
    if (bare.find(':') != std::string::npos) bare = "[" + bare + "]";
    auto with_port = parse_socket_address(bare + ":" + std::to_string(kDefaultStorePort));
    if (!with_port) return fail("setup_invalid_address");
    address = *with_port;
  }
  uint8_t raw[16];
  // The range checks work on bytes, not on text. The buffer is sized for IPv6; an IPv4 address
  // fills its first four bytes.
  if (inet_pton(address.v6 ? AF_INET6 : AF_INET, address.ip.c_str(), raw) != 1) return fail("setup_invalid_address");
  if (address.port == 0 || !(address.v6 ? private_v6(raw) : private_v4(raw))) return fail("setup_invalid_address");
  // Writing the address back from its bytes gives one spelling for each address, so "FE80::1" and
  // "fe80::1" end as the same endpoint text.
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(address.v6 ? AF_INET6 : AF_INET, raw, buf, sizeof buf)) return fail("setup_invalid_address");
  address.ip = buf;
  // A link-local address keeps its zone: it names the link to reach it on.
  return socket_address_text(address);
}

// A store key that has not arrived is written as null, not left out, because the decoder requires
// all five members. The text holds the private key in the clear, so save_join_intent wipes it once
// sealed.
std::string encode_join_intent(const JoinIntent& intent) {
  ordered_json o = ordered_json::object();
  o["endpoint"] = intent.endpoint;
  o["hello"] = join_hello_json(intent.hello);
  o["private"] = intent.private_key;
  o["connection"] = connection_object(intent.connection);
  o["host_public"] = intent.host_public ? ordered_json(*intent.host_public) : ordered_json(nullptr);
  return o.dump();
}

// The size check together with finding each name proves there are no unknown members. Only the
// shape is judged here: the length and hex of the keys are left to derive_pairing_key.
Result<JoinIntent> decode_join_intent(std::string_view text) {
  auto invalid = [] { return fail("Invalid pairing recovery state"); };
  auto parsed = parse_json_strict(text, 8);
  if (!parsed || !parsed->is_object() || parsed->size() != 5) return invalid();
  const json& o = *parsed;
  // Gives a pointer into the parsed document, or null when the member is missing or not a string;
  // the pointer is good only while that document lives.
  auto text_member = [](const json& obj, const char* key) -> const json* {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? &*it : nullptr;
  };
  const json* endpoint = text_member(o, "endpoint");
  const json* private_key = text_member(o, "private");
  auto hello = o.find("hello");
  auto connection = o.find("connection");
  auto host_public = o.find("host_public");
  if (!endpoint || !private_key || hello == o.end() || !hello->is_object() || hello->size() != 4 ||
      connection == o.end() || host_public == o.end() || !(host_public->is_null() || host_public->is_string()))
    return invalid();
  const json* request_id = text_member(*hello, "requestId");
  const json* device_id = text_member(*hello, "deviceId");
  const json* name = text_member(*hello, "name");
  const json* public_key = text_member(*hello, "publicKey");
  if (!request_id || !device_id || !name || !public_key) return invalid();
  auto record = register_connection_from_json(*connection);
  if (!record) return invalid();

  JoinIntent intent;
  intent.endpoint = endpoint->get<std::string>();
  intent.hello = JoinHello{request_id->get<std::string>(), device_id->get<std::string>(), name->get<std::string>(),
                           public_key->get<std::string>()};
  intent.private_key = private_key->get<std::string>();
  intent.connection = std::move(*record);
  if (host_public->is_string()) intent.host_public = host_public->get<std::string>();
  return intent;
}

Result<JoinIntent> load_join_intent(const fs::path& dir, const std::string& secret) {
  auto sealed = read_whole_file(dir / kStoreJoinFile);
  if (!sealed) return fail("setup_pairing_expired");
  VPOS_TRY_ASSIGN(auto plain, decrypt_with_secret(secret, *sealed));
  std::string text(plain.begin(), plain.end());
  wipe_secret(plain);
  // The outcome is held in a variable so that the plain text is wiped whether decoding succeeded
  // or failed.
  auto intent = decode_join_intent(text);
  wipe_secret(text);
  return intent;
}

Result<> save_join_intent(const fs::path& dir, const JoinIntent& intent, const std::string& secret) {
  std::string text = encode_join_intent(intent);
  auto sealed = encrypt_with_secret(secret, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Wiped before the outcome of the sealing is looked at, so the early return is covered too. A
  // failed sealing leaves the file on disk untouched.
  wipe_secret(text);
  if (!sealed) return std::unexpected(sealed.error());
  return write_file_durably(dir / kStoreJoinFile, *sealed);
}

// The private key is judged first, so a damaged intent is reported as such even if the store's key
// is bad too. A missing store key counts as a bad one here; callers that want their own text for
// it test before calling.
Result<Bytes32> derive_pairing_key(const JoinIntent& intent) {
  auto private_key = bytes32_from_hex(intent.private_key);
  if (!private_key) return fail("Invalid pairing state");
  auto host = intent.host_public ? bytes32_from_hex(*intent.host_public) : std::nullopt;
  if (!host) {
    wipe_secret(private_key->data(), private_key->size());
    return fail("Invalid pairing key");
  }
  // The exchange takes this side's private key and the other side's public key, so only the
  // private half is filled in.
  X25519KeyPair own;
  own.private_key = *private_key;
  wipe_secret(private_key->data(), private_key->size());
  // OpenSSL refuses some low-order keys outright and gives zeros for others:
  // both are the same refusal.
  auto shared = x25519_shared_secret(own, *host);
  if (!shared || all_zero(*shared)) {
    if (shared) wipe_secret(shared->data(), shared->size());
    return fail("Invalid pairing key");
  }
  // Both sides must build this string byte for byte. The certificate is hashed as text, so even
  // one extra newline in it gives another key and another code. The digest contains no colon, so
  // the last colon always marks where the store id ends.
  const std::string binding = intent.connection.store_id + ":" + sha256_hex(intent.connection.certificate_pem);
  Bytes32 key = lan_pairing_key(*shared, intent.hello.request_id, intent.hello.device_id, binding);
  wipe_secret(shared->data(), shared->size());
  return key;
}

// The two checks before the derivation set which error wins: a bad private key first, then a store
// key not yet received.
Result<std::string> pairing_challenge(const JoinIntent& intent) {
  if (!bytes32_from_hex(intent.private_key)) return fail("Invalid pairing state");
  if (!intent.host_public) return fail("Pairing challenge unavailable");
  VPOS_TRY_ASSIGN(auto key, derive_pairing_key(intent));
  std::string code = pairing_verification_code(key);
  wipe_secret(key.data(), key.size());
  return code;
}

Result<PairingReply> read_pairing_response(const Result<StoreHttpReply>& transfer) {
  if (!transfer) {
    if (transfer.error().message == kStoreReplyTooLarge) return fail("Invalid pairing response size");
    return fail("setup_connection_failed");
  }
  // The transfer stops at the limit already; a reader handed a body from
  // elsewhere refuses it here all the same.
  if (transfer->body.size() > kPairingResponseLimit) return fail("Invalid pairing response size");
  // The body must be JSON whatever the status, so an error page in HTML counts as a failed
  // connection and its status is dropped.
  auto body = parse_json_strict(transfer->body, 64);
  if (!body) return fail("setup_connection_failed");
  return PairingReply{transfer->status, std::move(*body)};
}

// A body that is not an object, a missing member and a member of another type all end the same
// way, with the store id reported first. The certificate is not parsed here.
Result<PairingInfo> read_pairing_info(const json& body) {
  auto member = [&](const char* key) -> const json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &*it : nullptr;
  };
  const json* store_id = member("storeId");
  if (!store_id) return fail("Invalid store identity");
  const json* certificate = member("certificate");
  if (!certificate) return fail("Invalid store certificate");
  return PairingInfo{store_id->get<std::string>(), certificate->get<std::string>()};
}

Result<RegisterConnection> open_paired_identity(const JoinIntent& intent, const json& result) {
  if (!bytes32_from_hex(intent.private_key)) return fail("Invalid pairing state");
  if (!intent.host_public) return fail("Missing pairing challenge");
  VPOS_TRY_ASSIGN(auto key, derive_pairing_key(intent));
  // The key serves as a text secret of 64 hex characters, so the sealing side must spell it in the
  // same way.
  std::string secret = to_hex(key);
  wipe_secret(key.data(), key.size());

  auto sealed_text = result.is_object() ? result.find("encrypted") : result.end();
  std::optional<std::vector<uint8_t>> sealed;
  if (result.is_object() && sealed_text != result.end() && sealed_text->is_string())
    sealed = decode_hex(sealed_text->get_ref<const std::string&>());
  // A missing member, one that is not a string and one that is not hex all arrive here.
  if (!sealed) {
    wipe_secret(secret);
    return fail("Invalid paired identity");
  }
  auto plain = decrypt_with_secret(secret, sealed->data(), sealed->size());
  wipe_secret(secret);
  if (!plain) return std::unexpected(plain.error());
  std::string text(plain->begin(), plain->end());
  wipe_secret(*plain);
  auto record = decode_register_connection(text);
  wipe_secret(text);
  if (!record) return fail("Invalid paired identity");
  // Decryption shows that the sealer held the pairing key; this shows that the record answers this
  // very join. The register id and the credential are new to this side, so there is nothing to
  // compare them with. The certificate must match as exact text.
  if (record->device_id != intent.hello.device_id || record->store_id != intent.connection.store_id ||
      record->certificate_pem != intent.connection.certificate_pem)
    return fail("setup_pairing_mismatch");
  // The store writes its loopback address; the register keeps the one it used.
  record->endpoint = intent.endpoint;
  return record;
}

}  // namespace vpos
