#include "store_client/command_path.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "store_client/recovery_reads.hpp"
#include "store_client/request_journal.hpp"
#include "store_client/store_request.hpp"
#include "store_service/policy/command_policy.hpp"

namespace vpos {
namespace {

constexpr std::string_view kDefinitelyRefused = "store_http_400:";
// As the store's own 503 reads at the register, so the screen says the same.
constexpr const char* kRequestQueueFull =
    "store_http_503: Store service unavailable; confirm the operation before retrying";

bool definitely_refused(const Error& e) { return e.message.starts_with(kDefinitelyRefused); }

json command_body(const CommandRequest& r) {
  return json{{"operationId", r.operation_id}, {"command", r.command}, {"args", r.args}};
}

// Removes every entry with this operation id and writes the journal.
Result<> settle(std::vector<CommandRequest>& journal, const std::string& operation_id, const std::filesystem::path& dir,
                const std::string& secret) {
  std::erase_if(journal, [&](const CommandRequest& e) { return e.operation_id == operation_id; });
  return save_request_journal(dir, secret, journal);
}

}  // namespace

Result<json> send_store_command(RegisterClient& client, const std::filesystem::path& dir, const std::string& secret,
                                const std::string& command, const json& args) {
  // 1. Policy: only whether the command exists and whether it mutates; the
  // store alone checks permissions.
  VPOS_TRY_ASSIGN(auto table, store_command_allowlist());
  const StoreCommandPolicy* policy = find_store_command(table, command);
  if (!policy) return fail("Unsupported store command");
  const bool mutation = policy->mutation;

  // 2. One store command of this register at a time, journal included; a
  // command past the few that may wait is refused before anything is sent.
  auto request_lock = client.request_lock.acquire();
  if (!request_lock) return fail(kRequestQueueFull);

  // 3. Cashier.
  VPOS_TRY_ASSIGN(auto session, require_cashier_session(client));

  // 4. Journal. A failure here sends nothing and never rewrites the file.
  VPOS_TRY_ASSIGN(auto loaded, load_request_journal(dir, secret));
  std::vector<CommandRequest> journal = std::move(loaded);

  // 5. Owner.
  auto employee = client.cashier_snapshot().employee_id;
  if (!employee) return fail("Cashier identity unavailable");
  const std::string owner = "@" + *employee + ":";

  // 6. Recovery reads confirm this cashier's related pending entries first.
  std::vector<CommandRequest> related;
  for (const CommandRequest& e : journal)
    if (e.command.starts_with(owner) &&
        is_related_pending_entry(command, args, std::string_view(e.command).substr(owner.size()), e.args))
      related.push_back(e);
  for (const CommandRequest& e : related) {
    CommandRequest plain{e.operation_id, e.command.substr(owner.size()), e.args};
    VPOS_TRY(store_request(client, "POST", "/v1/confirm", session,
                           json{{"operationId", plain.operation_id}, {"request", command_body(plain)}}));
    VPOS_TRY(settle(journal, plain.operation_id, dir, secret));
  }

  // 7. This command's journal name.
  const std::string tagged = owner + command;
  auto pending = [&] {
    return std::find_if(journal.begin(), journal.end(), [&](const CommandRequest& e) { return e.command == tagged; });
  };

  // 8. A newer draft save: the pending older one goes first, under its own id.
  if (is_draft_save(command)) {
    auto older = std::find_if(journal.begin(), journal.end(),
                              [&](const CommandRequest& e) { return e.command == tagged && e.args != args; });
    if (older != journal.end()) {
      CommandRequest plain{older->operation_id, command, older->args};
      auto resent = store_request(client, "POST", "/v1/commands", session, command_body(plain));
      if (!resent && !definitely_refused(resent.error())) return std::unexpected(resent.error());
      VPOS_TRY(settle(journal, plain.operation_id, dir, secret));
    }
  }

  // 9. A pending request of this operation is retried, never changed.
  std::string operation_id;
  bool journaled = false;
  if (auto found = pending(); found != journal.end()) {
    if (found->args != args) return fail("Resolve the register's pending request before changing it");
    operation_id = found->operation_id;
    journaled = true;
  } else {
    operation_id = new_record_id();
  }

  // 10. Written down before it is sent.
  if (mutation && !journaled) {
    journal.push_back(CommandRequest{operation_id, tagged, args});
    VPOS_TRY(save_request_journal(dir, secret, journal));
  }

  // 11. Sent.
  CommandRequest request{operation_id, command, args};
  auto reply = store_request(client, "POST", "/v1/commands", session, command_body(request));

  // 12. A mutation leaves the journal only on a reply or a 400 refusal;
  // anything else may have committed and stays for a retry.
  if (mutation) {
    if (!reply && !definitely_refused(reply.error())) return std::unexpected(reply.error());
    VPOS_TRY(settle(journal, operation_id, dir, secret));
  }
  // 13., 14.
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_object())
    if (auto it = reply->find("result"); it != reply->end()) return *it;
  return json(nullptr);
}

}  // namespace vpos
