// The signed request runner, the account credentials, cloud_backup_now and
// list_cloud_backups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "cloud_backup/cloud_backups.hpp"
#include "cloud_backup/cloud_request.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/sha256.hpp"
#include "common/task_failure.hpp"
#include "common/unique_fd.hpp"
#include "db_crypto/connect.hpp"
#include "db_crypto/backup_file.hpp"
#include "pos_auth/permissions.hpp"

namespace vpos {
namespace fs = std::filesystem;

namespace {

// Equal to kCloudUploadPartBytes, so the buffer sized for the checksum pass also holds every
// upload part without growing.
constexpr std::size_t kReadChunk = 8 * 1024 * 1024;

// Removes a temporary file on every way out once it exists.
struct RemoveOnExit {
  fs::path path;
  // The error_code overload keeps a failed removal from throwing out of a destructor. An empty
  // path means there is nothing to remove yet.
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// End of file before n bytes is a failure, which catches a file that shrank after its size was
// taken. An interrupted read is simply repeated. The text "short" is not shown: both callers
// replace it with their own message.
Result<> read_exactly(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail("short");
    got += std::size_t(r);
  }
  return {};
}

// read_backup_setting's cause without its own step label.
std::string cause_of(const std::string& text) {
  // "Read backup settings: disk I/O error" becomes "disk I/O error", so the caller's more exact
  // label does not stand beside this one. Text without the label is returned unchanged.
  constexpr std::string_view label = "Read backup settings: ";
  return text.starts_with(label) ? text.substr(label.size()) : text;
}

}  // namespace

// When there is a key, its secret serves as the machine identifier, and machine_uid() is asked
// only without one. The key and the warning are kept as pointers, so both must outlive the
// returned app.
CloudBackupApp desktop_cloud_backup_app(DbLock& db_lock, DataAccessGrant& grant, const EncryptionKey* key,
                                        StartupWarning* warning) {
  CloudBackupApp app;
  app.backup = desktop_backup_app(db_lock, grant);
  app.api = default_maker_api();
  app.machine_uid = key ? key->secret : machine_uid();
  app.key = key;
  app.warning = warning;
  return app;
}

// Covers each way out of the functions that hold credentials, early returns included.
AccountCredentials::~AccountCredentials() { wipe_secret(key_hex); }

// The app's own address wins over the general one. Trailing slashes are dropped because callers
// append paths that begin with a slash: "host//" becomes "host".
std::string cloud_backup_api_base(const CloudBackupApp& app) {
  std::string base = app.api.base_url.empty() ? api_base_url() : app.api.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Key and id count only as a pair: if either is absent or malformed the answer is kCloudNotLinked,
// while a database that cannot be opened or read reports its own cause.
Result<AccountCredentials> load_account_backup_credentials(const BackupApp& app) {
  VPOS_TRY_ASSIGN(auto path, backup_database_path(app));
  auto db = sqlite_connect(path);
  if (!db) return fail("Open backup settings: " + db.error().message);
  auto key = read_backup_setting(db->get(), "account_backup_key");
  if (!key) return fail("Read account backup key: " + cause_of(key.error().message));
  auto id = read_backup_setting(db->get(), "account_backup_id");
  if (!id) {
    // No AccountCredentials owns the key text yet, so it has to be wiped by hand here.
    if (*key) wipe_secret(**key);
    return fail("Read account backup id: " + cause_of(id.error().message));
  }
  AccountCredentials c;
  // From here the destructor of c wipes the key, also on the failure return below. The move takes
  // the text but leaves the optional engaged, which the next line relies on.
  if (*key) c.key_hex = std::move(**key);
  auto decoded = *key ? decode_hex(c.key_hex) : std::nullopt;
  const bool valid = decoded && decoded->size() == kBackupKeyLen && *id && parse_account_backup_id(**id);
  // The decoded bytes were needed only for the length test, so they are wiped before the verdict
  // is acted on.
  if (decoded) wipe_secret(decoded->data(), decoded->size());
  if (!valid) return fail(kCloudNotLinked);
  c.id = **id;
  return c;
}

Result<std::string> cloud_machine_identity(std::string_view machine_uid) {
  // Seven bytes are refused and eight pass. The commands call this for the refusal alone and drop
  // the returned copy.
  if (machine_uid.size() < 8) return fail("Could not identify this register");
  return std::string(machine_uid);
}

namespace {

Result<ApiCallOptions> signed_client(const CloudBackupApp& app, const AccountCredentials& credentials) {
  auto client = prepare_cloud_request(app.machine_uid, credentials.id, credentials.key_hex);
  if (!client) return std::unexpected(client.error());
  // The trust file of the configured API (the loopback test cloud's).
  if (!app.api.call.ca_file.empty()) client->ca_file = app.api.call.ca_file;
  return client;
}

}  // namespace

// The credentials are destroyed on return, so the caller receives only the derived bearer value
// and not the key.
Result<ApiCallOptions> open_cloud_backup_client(const CloudBackupApp& app) {
  VPOS_TRY_ASSIGN(auto credentials, load_account_backup_credentials(app.backup));
  return signed_client(app, credentials);
}

// Makes up to three attempts. A failed connection or a 5xx status is tried again; another status
// ends the loop at once. The callable may therefore run three times and must produce the same
// request each time.
Result<json> send_cloud_request(const CloudBackupApp& app, const CloudRequest& request) {
  if (!request) return fail("Cannot retry backup request");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto wait = [&] {
      // Waits 1 s after the first attempt and 2 s after the second. app.pause, when set, takes the
      // place of the real sleep.
      const std::chrono::seconds d(1 << attempt);
      if (app.pause) app.pause(d);
      else std::this_thread::sleep_for(d);
    };
    auto reply = request();
    if (!reply) {
      if (attempt < 2) {
        wait();
        continue;
      }
      return fail("Cloud backup connection failed; please retry");
    }
    // On the last attempt a 5xx reply falls through to the code below, so that a "code" in its
    // body can still be reported.
    if (reply->status >= 500 && reply->status <= 599 && attempt < 2) {
      wait();
      continue;
    }
    // Parsed without exceptions, and before the status is looked at: a refusal whose body is not
    // JSON is reported as an invalid response.
    json body = json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) return fail("Invalid cloud backup response");
    if (reply->status >= 200 && reply->status <= 299) return body;
    return fail(cloud_failure_text(body));
  }
  return fail("Cloud backup connection failed; please retry");
}

namespace {

// The session of the administrator who started the command, still signed in.
Result<> require_request_session(const CloudBackupApp& app, const std::optional<std::string>& session) {
  return check_session(*app.backup.grant, session);
}

}  // namespace

// Two checks in turn: the token must belong to an administrator, then the session must be allowed
// "manage_data". The session token is returned so that callers can check it again after slow
// steps, during which the user may have signed out.
Result<std::optional<std::string>> cloud_admin_gate(const CloudBackupApp& app,
                                                    const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto admin, require_admin(*app.backup.grant, token));
  const std::optional<std::string> session = admin.session_token;
  if (auto r = authorize_session_command(
          *app.backup.grant, session, *app.backup.db_lock, [&app] { return backup_database_path(app.backup); },
          "manage_data");
      !r)
    return std::unexpected(r.error());
  return session;
}

// Reads the file twice through one descriptor: once for the digest that the create request
// announces, once to send the parts. Success requires the service's final record to repeat that
// digest and size.
Result<CloudBackupMetadata> upload_cloud_backup_file(const CloudBackupApp& app,
                                                     const std::optional<std::string>& session,
                                                     const ApiCallOptions& client, const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Read encrypted cloud snapshot");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("Read snapshot size");
  const std::uint64_t size = std::uint64_t(st.st_size);
  // The same word the service uses as its code, which cloud_failure_text passes on, so callers see
  // one text whichever side refuses.
  if (size > kCloudBackupSizeLimit) return fail("backup_too_large");
  // check_download_head refuses anything shorter, so such a file could not be restored. The bound
  // also guarantees at least one part.
  if (size < 64) return fail("Invalid cloud snapshot");

  std::string buffer;
  buffer.resize(std::min<std::uint64_t>(kReadChunk, size));
  Sha256 hash;
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(left, kReadChunk));
    if (!read_exactly(fd.get(), buffer.data(), n)) return fail("Read snapshot checksum");
    hash.add(std::string_view(buffer.data(), n));
    left -= n;
  }
  const std::string sha = to_hex(hash.finish());
  // The checksum pass left the offset at the end of the file; the parts must be read from the
  // start.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail("Reopen encrypted snapshot");

  const std::string base = cloud_backup_api_base(app) + "/api/pos/cloud-backups/uploads";
  const json create = {{"byte_length", size}, {"sha256", sha}, {"schema_version", 1}};
  VPOS_TRY_ASSIGN(auto created, send_cloud_request(app, [&] { return api_post_json(base, create.dump(), client); }));
  UploadSession upload = read_upload_reply(created);
  // read_upload_reply sets failure whenever it leaves id empty. Without an id there is nothing to
  // cancel, so this returns directly.
  if (!upload.id) return fail(*upload.failure);
  const std::string at = base + "/" + *upload.id;

  // Everything after the service has issued an id runs inside this lambda, so that each early
  // return, those of VPOS_TRY included, comes out at the single cancel call below.
  auto body = [&]() -> Result<CloudBackupMetadata> {
    if (upload.failure) return fail(*upload.failure);
    json receipts = json::array();
    std::uint64_t left = size;
    // Parts are numbered from 1 and all but the last are full: 20,000,000 bytes go as 8,388,608,
    // 8,388,608 and 3,222,784.
    for (std::uint64_t part = 1; left > 0; ++part) {
      // Checked before each part, so a sign-out stops a long upload at the next part instead of at
      // its end.
      VPOS_TRY(require_request_session(app, session));
      const std::size_t n = std::size_t(std::min<std::uint64_t>(left, kCloudUploadPartBytes));
      // The whole buffer is posted, so it must be exactly as long as the part; the last one
      // usually shrinks it.
      buffer.resize(n);
      if (!read_exactly(fd.get(), buffer.data(), n)) return fail("Read snapshot part");
      const std::string url = at + "/parts/" + std::to_string(part);
      // The part is read from the file once, outside the retried call, so a retry sends the same
      // bytes and does not move the file offset.
      VPOS_TRY_ASSIGN(auto receipt, send_cloud_request(app, [&] {
                        return api_post_bytes(url, buffer, "application/octet-stream", client);
                      }));
      receipts.push_back(std::move(receipt));
      left -= n;
    }
    VPOS_TRY(require_request_session(app, session));
    const json complete = {{"parts", std::move(receipts)}};
    const std::string complete_text = complete.dump();
    VPOS_TRY_ASSIGN(auto done,
                    send_cloud_request(app, [&] { return api_post_json(at + "/complete", complete_text, client); }));
    auto metadata = read_cloud_backup_metadata(done);
    if (!metadata) return fail("Invalid cloud backup metadata");
    // A mismatch is an ordinary failure of the lambda, so cancel is sent even though the service
    // has already answered the complete request.
    if (metadata->sha256 != sha || metadata->byte_length != size) return fail("Cloud backup verification failed");
    return *metadata;
  };
  auto result = body();
  // The service is told once, without retries; what it answers changes nothing.
  if (!result) (void)api_post_bytes(at + "/cancel", {}, nullptr, client);
  return result;
}

namespace {

Result<nlohmann::ordered_json> backup_now_body(const CloudBackupApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto session, cloud_admin_gate(app, token));
  VPOS_TRY(cloud_machine_identity(app.machine_uid));
  // Declared outside the locked block so that the snapshot file lasts until the upload has ended.
  RemoveOnExit temporary;
  Result<ApiCallOptions> client = fail("");
  {
    // The shared lock covers reading the credentials and taking the snapshot, and is released
    // before the upload, so a slow network does not hold up writers. The session is checked once
    // the lock is held because waiting for it may take time.
    auto shared = app.backup.db_lock->read();
    VPOS_TRY(require_request_session(app, session));
    VPOS_TRY_ASSIGN(auto credentials, load_account_backup_credentials(app.backup));
    client = signed_client(app, credentials);
    if (!client) return std::unexpected(client.error());
    VPOS_TRY_ASSIGN(auto dir, app.backup.app_data_dir());
    VPOS_TRY_ASSIGN(auto db_path, backup_database_path(app.backup));
    const fs::path file = dir / ("cloud-backup-" + new_record_id() + ".enc");
    if (auto r =
            create_backup_snapshot(kCloudBackupSizeLimit, db_path, dir, file, credentials.key_hex, "", credentials.id);
        !r)
      return std::unexpected(r.error());
    temporary.path = file;
  }
  VPOS_TRY(require_request_session(app, session));
  VPOS_TRY_ASSIGN(auto metadata, upload_cloud_backup_file(app, session, *client, temporary.path));
  return metadata.to_json();
}

}  // namespace

Result<nlohmann::ordered_json> cloud_backup_now(const CloudBackupApp& app, const std::optional<std::string>& token) {
  return run_guarded("Backup task panicked: ", [&] { return backup_now_body(app, token); });
}

Result<nlohmann::ordered_json> list_cloud_backups(const CloudBackupApp& app, const std::optional<std::string>& token) {
  VPOS_TRY_ASSIGN(auto session, cloud_admin_gate(app, token));
  VPOS_TRY(cloud_machine_identity(app.machine_uid));
  VPOS_TRY_ASSIGN(auto client, open_cloud_backup_client(app));
  // Sent once, without the retries of send_cloud_request, so the message can carry the cause of a
  // failed connection.
  auto reply = api_get(cloud_backup_api_base(app) + "/api/pos/cloud-backups", client);
  if (!reply) return fail("Load cloud backups: " + reply.error().message);
  json body = json::parse(reply->body, nullptr, false);
  if (body.is_discarded()) return fail("Invalid cloud backup list: the reply is not JSON");
  if (reply->status < 200 || reply->status > 299) return fail("Cloud backups could not be loaded");
  // The request may have taken long; a session that ended meanwhile must not receive the list.
  VPOS_TRY(check_session(*app.backup.grant, session));
  auto list = read_cloud_backup_list(body);
  if (!list) return fail("Cloud backups could not be loaded");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : *list) out.push_back(m.to_json());
  return out;
}

}  // namespace vpos
