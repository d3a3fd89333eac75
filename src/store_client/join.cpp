#include "store_client/join.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/os_random.hpp"
#include "common/utf8.hpp"
#include "db_crypto/crypto.hpp"
#include "db_crypto/role_files.hpp"
#include "store_client/connection_file.hpp"
#include "store_service/protocol/socket_address.hpp"

namespace vpos {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// The greeting and the result go through the client pinned to the
// certificate of the first contact, to the store's fixed host name at the
// endpoint's address, without credentials.
Result<PairingReply> send_pairing_request(const JoinIntent& intent, const std::string& path, const ordered_json& body) {
  VPOS_TRY_ASSIGN(auto client, StoreHttpsClient::build(intent.connection));
  if (!parse_socket_address(intent.connection.endpoint)) return fail("setup_invalid_address");
  auto reply = read_pairing_response(client->perform("POST", path, {}, body.dump(), kPairingResponseLimit));
  if (!reply) return reply;
  if (reply->status < 200 || reply->status > 299) {
    if (reply->body.is_object()) {
      auto it = reply->body.find("error");
      if (it != reply->body.end() && it->is_string()) return fail(it->get<std::string>());
    }
    return fail("setup_connection_failed");
  }
  return reply;
}

// The greeting with the intent's keys; the store's answer becomes
// host_public and the code is derived from it before it is kept.
Result<ordered_json> greet(const fs::path& dir, JoinIntent& intent, const std::string& secret) {
  VPOS_TRY_ASSIGN(auto reply, send_pairing_request(intent, "/v1/pairing/request", join_hello_json(intent.hello)));
  auto key = reply.body.is_object() ? reply.body.find("publicKey") : reply.body.end();
  if (!reply.body.is_object() || key == reply.body.end() || !key->is_string()) return fail("Invalid pairing challenge");
  intent.host_public = key->get<std::string>();
  VPOS_TRY_ASSIGN(auto code, pairing_challenge(intent));
  VPOS_TRY(save_join_intent(dir, intent, secret));
  ordered_json out = ordered_json::object();
  out["state"] = "waiting";
  out["code"] = code;
  out["name"] = intent.hello.name;
  return out;
}

Result<JoinIntent> new_join_intent(const std::string& endpoint, const std::string& name) {
  VPOS_TRY_ASSIGN(auto info_reply,
                  read_pairing_response(first_contact_get(endpoint, "/v1/pairing/info", kPairingResponseLimit)));
  if (info_reply.status < 200 || info_reply.status > 299) return fail("setup_connection_failed");
  VPOS_TRY_ASSIGN(auto info, read_pairing_info(info_reply.body));

  Bytes32 private_key{};
  if (auto r = fill_os_random(private_key.data(), private_key.size()); !r)
    return fail("Pairing key generation failed: " + r.error().message);
  auto pair = x25519_from_private(private_key);
  wipe_secret(private_key.data(), private_key.size());
  if (!pair) return fail("Pairing key generation failed");

  JoinIntent intent;
  intent.endpoint = endpoint;
  intent.hello = JoinHello{new_record_id(), new_record_id(), name, to_hex(pair->public_key)};
  intent.private_key = to_hex(pair->private_key);
  intent.connection.store_id = std::move(info.store_id);
  intent.connection.certificate_pem = std::move(info.certificate);
  intent.connection.endpoint = endpoint;
  return intent;
}

}  // namespace

Result<ordered_json> store_setup_join(const fs::path& dir, const std::string& endpoint_text,
                                      const std::string& name_text, const std::string& secret) {
  VPOS_TRY(ensure_clean_setup_directory(dir));
  auto endpoint = parse_store_endpoint(endpoint_text);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string name(trim_white_space(name_text));
  if (name.empty() || name_text.size() > kMaxRegisterNameBytes) return fail("setup_register_name");

  if (path_present(dir / kStoreJoinFile)) {
    VPOS_TRY_ASSIGN(auto saved, load_join_intent(dir, secret));
    if (saved.endpoint != *endpoint || saved.hello.name != name) return fail("setup_pending_pairing");
    return greet(dir, saved, secret);
  }

  VPOS_TRY_ASSIGN(auto intent, new_join_intent(*endpoint, name));
  // On disk before anything is sent: whatever happens to the greeting, the
  // same join can send it again.
  VPOS_TRY(save_join_intent(dir, intent, secret));
  return greet(dir, intent, secret);
}

Result<ordered_json> store_setup_join_status(const fs::path& dir, const std::string& secret) {
  VPOS_TRY(ensure_clean_setup_directory(dir));
  VPOS_TRY_ASSIGN(auto intent, load_join_intent(dir, secret));
  ordered_json ask = ordered_json::object();
  ask["requestId"] = intent.hello.request_id;
  VPOS_TRY_ASSIGN(auto reply, send_pairing_request(intent, "/v1/pairing/result", ask));

  const json* state = nullptr;
  if (reply.body.is_object())
    if (auto it = reply.body.find("state"); it != reply.body.end()) state = &*it;
  if (!state || !state->is_string() || state->get_ref<const std::string&>() != "complete") {
    // Waiting or denied: the join stays as it is until it is cancelled.
    VPOS_TRY_ASSIGN(auto code, pairing_challenge(intent));
    ordered_json out = ordered_json::object();
    out["state"] = state ? ordered_json::parse(state->dump()) : ordered_json(nullptr);
    out["code"] = code;
    return out;
  }

  VPOS_TRY_ASSIGN(auto record, open_paired_identity(intent, reply.body));
  VPOS_TRY_ASSIGN(auto code, pairing_challenge(intent));
  VPOS_TRY(save_register_connection(dir, record, secret));
  if (::unlink((dir / kStoreJoinFile).c_str()) != 0) return fail(std::strerror(errno));
  (void)sync_directory(dir);
  ordered_json out = ordered_json::object();
  out["state"] = "complete";
  out["code"] = code;
  return out;
}

Result<> store_setup_cancel_join(const fs::path& dir) {
  if (store_register_exists(dir)) return fail("Register is already paired");
  if (::unlink((dir / kStoreJoinFile).c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(std::strerror(errno));
  }
  (void)sync_directory(dir);
  return {};
}

Result<ordered_json> pending_join_view(const fs::path& dir, const std::string& secret) {
  if (store_register_exists(dir) || !path_present(dir / kStoreJoinFile)) return ordered_json(nullptr);
  VPOS_TRY_ASSIGN(auto intent, load_join_intent(dir, secret));
  ordered_json view = ordered_json::object();
  view["endpoint"] = intent.endpoint;
  view["name"] = intent.hello.name;
  if (intent.host_public) {
    VPOS_TRY_ASSIGN(auto code, pairing_challenge(intent));
    view["code"] = code;
  } else {
    view["code"] = nullptr;
  }
  return view;
}

}  // namespace vpos
