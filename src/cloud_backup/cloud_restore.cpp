// Command restore_cloud_backup: download, verify, approve, restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud_backup/cloud_backups.hpp"
#include "common/ascii.hpp"
#include "common/durable_write.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/sha256.hpp"
#include "common/task_failure.hpp"
#include "common/unique_fd.hpp"
#include "db_crypto/restore.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMismatch = "Cloud backup checksum mismatch; current database was not changed";

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// The download into the temporary file, checked on the way. The file is
// created only once the head has passed every check.
struct Download {
  fs::path file;
  UniqueFd fd;
  Sha256 hash;
  std::optional<DownloadExpectation> expected;
  std::uint64_t total = 0;
  std::optional<std::string> failure;

  bool on_head(const ApiStreamHead& h) {
    DownloadHead head{h.status, h.header("x-backup-encrypted"), h.header("x-backup-sha256"), h.content_length()};
    auto checked = check_download_head(head);
    if (!checked) {
      failure = checked.error().message;
      return false;
    }
    expected = *checked;
    fd = UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      failure = "Create downloaded snapshot";
      return false;
    }
    return true;
  }

  bool on_body(std::string_view chunk) {
    total += chunk.size();
    if (total > expected->length) {
      failure = "Downloaded backup exceeds its declared size";
      return false;
    }
    hash.add(chunk);
    if (!write_all(fd.get(), chunk)) {
      failure = "Save downloaded snapshot";
      return false;
    }
    return true;
  }

  std::string digest_hex() { return to_hex(hash.finish()); }
};

Result<json> restore_body(const CloudBackupApp& app, const std::string& backup_id,
                          const std::optional<std::string>& locale, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto gate, cloud_admin_gate(app, token));
  const std::optional<std::string> session = gate;
  VPOS_TRY(cloud_machine_identity(app.machine_uid));
  // Checked before it goes into the path; then used exactly as given.
  if (!is_uuid_text(backup_id)) return fail("Invalid cloud backup identifier");
  VPOS_TRY_ASSIGN(auto client, open_cloud_backup_client(app));
  VPOS_TRY_ASSIGN(auto dir, app.backup.app_data_dir());

  Download download;
  download.file = dir / ("cloud-restore-" + new_record_id() + ".enc");
  RemoveOnExit temporary{download.file};
  ApiStreamHandlers handlers;
  handlers.on_head = [&](const ApiStreamHead& h) { return download.on_head(h); };
  handlers.on_body = [&](std::string_view chunk) { return download.on_body(chunk); };
  auto streamed = api_get_stream(cloud_backup_api_base(app) + "/api/pos/cloud-backups/" + backup_id, client, handlers);
  if (!streamed) return fail("Download encrypted cloud snapshot: " + streamed.error().message);
  if (download.failure) return fail(*download.failure);
  // An answer cut short is a length mismatch: the database stays as it was.
  // Hex digits are one value in either case: a service that announces its
  // digest in capitals sends the same file.
  if (streamed->body_error) return fail("Download encrypted snapshot");
  if (streamed->body_cut_short || download.total != download.expected->length ||
      download.digest_hex() != ascii_lower(download.expected->sha256))
    return fail(kMismatch);
  if (::fsync(download.fd.get()) != 0 || ::close(download.fd.release()) != 0) return fail("Flush downloaded snapshot");

  VPOS_TRY_ASSIGN(auto again, app.backup.app_data_dir());
  struct stat st {};
  if (::lstat(download.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("The selected backup file could not be found");
  VPOS_TRY(check_restore_room(download.file, again));
  VPOS_TRY_ASSIGN(auto head, read_backup_header(download.file));
  VPOS_TRY_ASSIGN(auto header, parse_account_backup_header(head));

  RestoreRequest request;
  // Wiped by the restore body too; this covers the ways out before it.
  struct WipeApprovedKey {
    std::optional<BackupKey>& key;
    ~WipeApprovedKey() {
      if (key) wipe_secret(key->data(), key->size());
    }
  } wipe_key{request.approved_key};
  if (header) {
    VPOS_TRY_ASSIGN(auto approved,
                    run_backup_recovery_flow(recovery_env_of(app.backup), *header, "restore", locale.value_or("en")));
    request.account_backup_id = *header;
    request.approved_key = approved;
    wipe_secret(approved.data(), approved.size());
  }
  request.source = download.file;
  request.secret = app.key->secret;
  request.data_dir = again;
  request.final_check = [&] { return check_session(*app.backup.grant, session); };

  VPOS_TRY(check_session(*app.backup.grant, session));
  Result<> staged = fail("");
  {
    auto exclusive = app.backup.db_lock->write();
    VPOS_TRY(check_session(*app.backup.grant, session));
    // Kept connections (the page's SQL facility) would outlive the pos.db
    // they were opened on.
    app.backup.db_lock->close_kept_connections(exclusive);
    staged = stage_restore_candidate(request, *app.warning);
  }
  if (!staged) return std::unexpected(staged.error());
  invalidate_data_access_grants(*app.backup.grant);
  // The shop's database is whole again: a recovery screen pending from
  // start-up would now offer to replace a good database.
  app.warning->clear();
  return json(nullptr);
}

}  // namespace

Result<json> restore_cloud_backup(const CloudBackupApp& app, const std::string& backup_id,
                                  const std::optional<std::string>& locale, const std::optional<std::string>& token) {
  return run_guarded("Restore task panicked: ", [&] { return restore_body(app, backup_id, locale, token); });
}

}  // namespace vpos
