// Command restore_database: who may restore, then the shared restore body
// under DbLock's write side.
#include <sys/stat.h>

#include <future>

#include "auto_backup/auto_backup.hpp"
#include "auto_backup/gate.hpp"
#include "common/durable_write.hpp"
#include "common/page_path.hpp"
#include "common/task_failure.hpp"
#include "db_crypto/restore.hpp"
#include "db_crypto/role_files.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {
namespace fs = std::filesystem;

namespace {

// Why this restore may go ahead: the administrator's session, or the
// recovery grant of the generation this restore started (the restore itself
// revoked the session).
struct RestoreAuthorization {
  std::optional<std::string> admin_token;
  bool recovery = false;
  uint64_t generation = 0;
};

Result<> authorize_restore(const RestoreContext& c, const RestoreAuthorization& a) {
  if (a.admin_token) return check_session(*c.grant, a.admin_token);
  if (!a.recovery) return fail("Recovery authorization required");
  {
    std::lock_guard l(c.grant->mutex);
    if (c.grant->generation != a.generation || c.grant->session) return fail("Recovery context changed");
  }
  if (!c.warning->get()) return fail("Recovery context changed");
  return {};
}

struct WipeApprovedKey {
  std::optional<BackupKey>& key;
  ~WipeApprovedKey() {
    if (key) wipe_secret(key->data(), key->size());
  }
};

Result<json> restore_body(const RestoreContext& c, const std::string& source, std::optional<std::string>& passphrase,
                          const std::optional<std::string>& locale, const std::optional<std::string>& token) {
  RestoreAuthorization authorization;
  if (c.warning->get()) {
    auto generation = begin_authentication(*c.grant);
    if (!generation) return std::unexpected(generation.error());
    if (c.rollback_frontend_transaction) c.rollback_frontend_transaction();
    authorization.recovery = true;
    authorization.generation = *generation;
  } else {
    VPOS_TRY_ASSIGN(auto admin, require_admin(*c.grant, token));
    if (auto r = authorize_session_command(
            *c.grant, admin.session_token, *c.db_lock, [&c] { return business_database_path(c.app_data_dir()); },
            "manage_data");
        !r)
      return std::unexpected(r.error());
    authorization.admin_token = admin.session_token;
  }
  VPOS_TRY_ASSIGN(auto dir, c.app_data_dir());
  // The page names the file. It is never one of this program's own, in
  // whatever form (its image would silently roll the shop back), and it is
  // read through the descriptor checked here, block by block.
  if (auto r = check_page_path_text(source); !r) return fail("Read backup: " + r.error().message);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("The selected backup file could not be found");
  // Opened without waiting: the name may have been pointed at a FIFO since.
  auto fd = open_page_regular_file_for_reading(source, dir);
  if (!fd) return fail("Read backup: " + fd.error().message);
  const fs::path opened = "/proc/self/fd/" + std::to_string(fd->get());
  VPOS_TRY(check_restore_room(opened, dir));
  VPOS_TRY_ASSIGN(auto head, read_backup_header(opened));
  VPOS_TRY_ASSIGN(auto header, parse_account_backup_header(head));
  RestoreRequest request;
  // Both secrets are wiped by the restore body; these cover a path that
  // ends before it or leaves it by an exception.
  WipePassphrase wipe_request{request.passphrase};
  WipeApprovedKey wipe_key{request.approved_key};
  if (header) {
    // The approval of the account service is the only way to an account
    // backup's key. It runs before any lock is taken: the owner may take
    // minutes.
    VPOS_TRY_ASSIGN(auto approved,
                    run_backup_recovery_flow(c.recovery_env ? c.recovery_env() : desktop_recovery_flow_env(), *header,
                                             "restore", locale.value_or("en")));
    request.account_backup_id = *header;
    request.approved_key = approved;
    wipe_secret(approved.data(), approved.size());
  }
  request.source = opened;
  request.passphrase = std::move(passphrase);
  request.secret = c.key->secret;
  request.data_dir = dir;
  request.final_check = [&] { return authorize_restore(c, authorization); };
  VPOS_TRY(authorize_restore(c, authorization));

  Result<> staged = fail("");
  {
    auto exclusive = c.db_lock->write();
    VPOS_TRY(authorize_restore(c, authorization));
    // Kept connections (the page's SQL facility) would outlive the pos.db
    // they were opened on.
    c.db_lock->close_kept_connections(exclusive);
    staged = stage_restore_candidate(request, *c.warning);
  }
  if (!staged) return std::unexpected(staged.error());
  invalidate_data_access_grants(*c.grant);
  c.warning->clear();
  return json(nullptr);
}

}  // namespace

Result<json> restore_database(const RestoreContext& c, const std::string& source, std::optional<std::string> passphrase,
                              const std::optional<std::string>& locale, const std::optional<std::string>& token) {
  WipePassphrase wipe{passphrase};
  return run_guarded("Restore task panicked: ", [&] { return restore_body(c, source, passphrase, locale, token); });
}

}  // namespace vpos
