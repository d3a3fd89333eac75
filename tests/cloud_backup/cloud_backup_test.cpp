// Cloud backups against a loopback stand-in of the maker's cloud (real TLS,
// real SQLite files): a backup uploaded, listed and restored through the
// owner's approval; the part sizes at 8 MiB; retries, codes and the cancel
// of a failed upload; the download's announced format, size and digest; and
// the machine identifier never on the wire.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <map>
#include <mutex>

#include "../auto_backup/backup_fixture.hpp"
#include "admin_api/remote_config.hpp"
#include "cloud_backup/cloud_backups.hpp"
#include "cloud_backup/cloud_request.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "support/https_server.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {

// The fixture passes the same text to EncryptionKey, and the first test searches the headers and
// body of each recorded request for it.
const std::string kUid = "machine-identifier-of-this-pc";
const std::string kAccount = "0190aaaa-0000-7000-8000-0000000000ac";
const std::string kUpload = "0190bbbb-0000-7000-8000-0000000000bb";
const std::string kStored = "0190cccc-0000-7000-8000-0000000000cc";
const std::string kCode = "0123456789abcdef0123456789abcdef";
const std::string kRoutes = "/api/pos/cloud-backups";

std::string sha_hex(std::string_view data) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return to_hex(std::span<const uint8_t>(d, 32));
}

// EVP_EncodeBlock writes four characters for every three bytes begun, then a terminating NUL, and
// returns the length without that NUL. The buffer therefore has one spare byte, which the resize
// cuts off: 32 key bytes need 4 * 11 + 1 = 45 and leave 44 characters.
std::string base64_encode(const uint8_t* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n))));
  return out;
}

// The cast matters because toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A stand-in cloud that keeps what it is sent: one upload at a time, its
// parts, the completed file (served back for download), the cancels; and
// the account service that approves with the shop's key.
struct Cloud {
  HttpsServer server;
  // Held by the handlers that touch parts, stored or requested. The tests read those fields
  // without it, but only after the client call has returned.
  std::mutex mutex;
  // Ordered by part number, so completing the upload joins the parts in file order however they
  // arrived. A part sent again replaces its earlier bytes.
  std::map<int, std::string> parts;
  std::string stored;
  std::string requested;
  std::vector<std::pair<std::string, int64_t>> listed;

  // The poll handler captures the key by copy, so the reference may be to a temporary, as it is in
  // CloudShop.
  explicit Cloud(const std::array<uint8_t, 32>& key) {
    // 8388608 is 8 * 1024 * 1024. The "part size" case below shows that the client refuses an
    // upload announced with 5242880 instead.
    server.on("POST", kRoutes + "/uploads",
              HttpReply::json(200, json{{"id", kUpload}, {"part_bytes", 8388608}}.dump()));
    // Four part routes cover the largest upload here, which needs two. The handler takes n by
    // value because it runs long after the loop has ended.
    for (int n = 1; n <= 4; ++n)
      server.on("POST", kRoutes + "/uploads/" + kUpload + "/parts/" + std::to_string(n),
                [this, n](const HttpRequest& r) {
                  std::lock_guard l(mutex);
                  parts[n] = r.body;
                  return HttpReply::json(200, json{{"part", n}, {"etag", sha_hex(r.body).substr(0, 8)}}.dump());
                });
    server.on("POST", kRoutes + "/uploads/" + kUpload + "/complete", [this](const HttpRequest&) {
      std::lock_guard l(mutex);
      // Emptied first, so a repeated complete request rebuilds the file instead of appending it to
      // itself. The parts stay in the map, which is why each upload test case builds its own shop.
      stored.clear();
      for (auto& [n, bytes] : parts) stored += bytes;
      return HttpReply::json(200, metadata().dump());
    });
    server.on("POST", kRoutes + "/uploads/" + kUpload + "/cancel", HttpReply::json(200, "{}"));
    server.on("GET", kRoutes, [this](const HttpRequest&) {
      std::lock_guard l(mutex);
      return HttpReply::json(200, json{{"backups", json::array({metadata()})}}.dump());
    });
    // The digest announced in capitals: hex digits are one value in either case.
    server.on("GET", kRoutes + "/" + kStored, [this](const HttpRequest&) {
      std::lock_guard l(mutex);
      HttpReply r = HttpReply::text(200, stored);
      // Replaces all the headers that the text reply came with, so only the three named here are
      // set by the handler.
      r.headers = {{"content-type", "application/octet-stream"},
                   {"x-backup-encrypted", "v1"},
                   {"x-backup-sha256", upper(sha_hex(stored))}};
      return r;
    });
    // Approves whichever backup id the last start asked for.
    server.on("POST", "/api/backup-recovery/device/start", [this](const HttpRequest& r) {
      std::lock_guard l(mutex);
      // Remembered for the poll handler, which returns it as the approved id. A body without
      // backup_id makes at() throw.
      requested = json::parse(r.body).at("backup_id").get<std::string>();
      // The address is built on a host from the client's own list, because the fixture's open_url
      // refuses one that check_sign_in_url does not accept.
      return HttpReply::json(
          200, json{{"device_code", kCode}, {"verify_url", "https://" + sign_in_hosts().back() + "/approve"}}.dump());
    });
    // Approves at the first poll and hands over the key in base64, while the shop's setting holds
    // the same 32 bytes as hex.
    server.on("GET", "/api/backup-recovery/device/poll/" + kCode, [this, key](const HttpRequest&) {
      std::lock_guard l(mutex);
      return HttpReply::json(
          200,
          json{{"status", "approved"}, {"backup_id", requested}, {"backup_key", base64_encode(key.data(), key.size())}}
              .dump());
    });
  }
  // Takes no lock itself: both callers already hold the mutex, which is not recursive, so locking
  // here would deadlock. The reply has a field the client should drop (note) and lacks one it
  // should report as null (expires_at).
  json metadata() {
    return json{{"id", kStored},       {"byte_length", stored.size()},         {"sha256", sha_hex(stored)},
                {"schema_version", 1}, {"created_at", "2026-12-16T10:00:00Z"}, {"note", "ignored"}};
  }
  // Counts requests answered by a queued reply as well as those that reached the standing route,
  // so retries are included.
  std::size_t count(const std::string& path) { return server.requests_to(path).size(); }
};

struct CloudShop : BackupShop {
  std::array<uint8_t, 32> key{};
  // Built from key_bytes() and not from key, because member initialisers run before the
  // constructor body, when key is still all zeros.
  Cloud cloud{key_bytes()};
  EncryptionKey secret{"machine-identifier-of-this-pc"};
  StartupWarning warning;
  // The waits the client asked for, recorded instead of slept, so a test can check the retry
  // delays without taking that time.
  std::vector<std::chrono::seconds> pauses;
  CloudBackupApp capp;

  // Static, so the cloud member can use it before the fixture is complete. The bytes run from 0xa0
  // to 0xbf, all different, so a shifted or reordered key would not compare equal.
  static std::array<uint8_t, 32> key_bytes() {
    std::array<uint8_t, 32> k{};
    for (int i = 0; i < 32; ++i) k[i] = uint8_t(0xa0 + i);
    return k;
  }

  CloudShop() {
    key = key_bytes();
    set("account_backup_key", to_hex(key));
    set("account_backup_id", kAccount);
    // Has to come before recovery_env is set below, since this assignment replaces the whole
    // backup member.
    capp.backup = app;
    // The extra slash checks how the client joins addresses: plain concatenation would ask for
    // "//api/...", which no route here answers.
    capp.api.base_url = cloud.server.base_url() + "/";
    capp.api.call.ca_file = cloud.server.ca_file();
    capp.machine_uid = kUid;
    capp.key = &secret;
    capp.warning = &warning;
    // Like recovery_env below, this captures the fixture's address, so a CloudShop must stay where
    // it was built.
    capp.pause = [this](std::chrono::seconds d) { pauses.push_back(d); };
    capp.backup.recovery_env = [this] {
      RecoveryFlowEnv env;
      env.api = capp.api;
      env.machine_uid = kUid;
      // A clock that moves only when the flow sleeps: sleep_until sets it to the requested time,
      // so polling waits pass at once. It is shared because both lambdas outlive this call. Each
      // call of the factory starts a new clock.
      auto now = std::make_shared<std::chrono::steady_clock::time_point>();
      env.now = [now] { return *now; };
      env.sleep_until = [now](std::chrono::steady_clock::time_point t) { *now = t; };
      // No browser is opened. The address still goes through the sign-in check, so a bad one fails
      // the flow.
      env.open_url = [](const std::string& url) -> Result<> {
        if (!check_sign_in_url(url)) return fail("Invalid sign-in URL");
        return {};
      };
      return env;
    };
  }

  // Finds working files by their name prefixes in the data directory. The tests expect none after
  // a success and none after a failure.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(data.path())) {
      auto n = e.path().filename().string();
      if (n.starts_with("cloud-backup-") || n.starts_with("cloud-restore-")) out.push_back(n);
    }
    return out;
  }
  // Opens a new connection on each call, so after a restore it reads the database file now in
  // place. A failed read and a missing setting both give an empty string.
  std::string store_name() {
    auto db = sqlite_connect(data / "pos.db");
    auto v = read_backup_setting(db->get(), "store_name");
    return v && *v ? **v : "";
  }
  // A file of exactly n bytes for the upload alone.
  fs::path file_of(std::size_t n) {
    fs::path p = elsewhere / ("upload-" + std::to_string(n));
    std::ofstream out(p, std::ios::binary);
    std::string block(n, 'x');
    // The 23-letter cycle does not divide the part size, so the second part does not start like
    // the first: 8388608 % 23 is 2, and its first byte is 'c'. Swapped or repeated parts would
    // change the digest.
    for (std::size_t i = 0; i < n; ++i) block[i] = char('a' + i % 23);
    out << block;
    return p;
  }
  // The result is dereferenced without a check, so call this only while the link settings and
  // machine identifier are as the constructor left them.
  ApiCallOptions client() { return *open_cloud_backup_client(capp); }
};

}  // namespace

TEST(CloudBackup, UploadedListedAndRestoredThroughTheOwnersApproval) {
  CloudShop shop;
  shop.set("store_name", "Before");
  auto made = cloud_backup_now(shop.capp, shop.token);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)["id"], kStored);
  // The cloud's reply has no expires_at. The client still returns the field, as null, and drops
  // the unknown note.
  EXPECT_EQ((*made)["expires_at"], nullptr);
  EXPECT_FALSE((*made).contains("note"));
  // A plain SQLite file starts with "SQLite format 3", so this marker also shows that the database
  // was not uploaded as it stands on disk.
  EXPECT_EQ(shop.cloud.stored.substr(0, 8), "VPOSBK02");
  EXPECT_TRUE(shop.temporaries().empty());

  // The create request describes the file; the complete request carries
  // the part receipts unchanged; every request is signed with the digest.
  auto creates = shop.cloud.server.requests_to(kRoutes + "/uploads");
  ASSERT_EQ(creates.size(), 1u);
  // The whole object is compared, so an additional field in the create request would fail the test
  // too.
  EXPECT_EQ(
      json::parse(creates[0].body),
      (json{{"byte_length", shop.cloud.stored.size()}, {"sha256", sha_hex(shop.cloud.stored)}, {"schema_version", 1}}));
  auto completes = shop.cloud.server.requests_to(kRoutes + "/uploads/" + kUpload + "/complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(json::parse(completes[0].body)["parts"][0]["part"], 1);
  auto part = shop.cloud.server.requests_to(kRoutes + "/uploads/" + kUpload + "/parts/1");
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part[0].header("content-type"), "application/octet-stream");

  auto listed = list_cloud_backups(shop.capp, shop.token);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  // Comparing the dumps requires the listed entry to have exactly the fields and values returned
  // when the backup was made.
  EXPECT_EQ((*listed)[0].dump(), (*made).dump());

  shop.set("store_name", "After");
  // Set beforehand so that the empty warning checked after the restore can only come from the
  // restore clearing it.
  shop.warning.set("Database recovery is pending");
  auto restored = restore_cloud_backup(shop.capp, kStored, "ar", shop.token);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(shop.store_name(), "Before");
  EXPECT_FALSE(shop.warning.get()) << "a good database is back: nothing is left to recover";
  {
    std::lock_guard l(shop.grant.mutex);
    EXPECT_FALSE(shop.grant.session) << "the restore signs everyone out";
  }
  EXPECT_TRUE(shop.temporaries().empty());
  EXPECT_EQ(json::parse(shop.cloud.server.requests_to("/api/backup-recovery/device/start")[0].body)["action"],
            "restore");

  // Covers the approval requests as well as the backup routes. Only the backup routes must carry
  // the account headers, but the machine identifier must be absent from the headers and body of
  // both kinds; the backup routes send its hash instead.
  for (const auto& r : shop.cloud.server.requests()) {
    if (r.path.starts_with(kRoutes)) {
      EXPECT_EQ(r.header("x-machine-uid"), heartbeat_device_hash(kUid)) << r.path;
      EXPECT_EQ(r.header("x-backup-account-id"), kAccount);
      EXPECT_EQ(r.header("authorization"), "Bearer " + *cloud_bearer_value(to_hex(shop.key)));
    }
    EXPECT_EQ(r.body.find(kUid), std::string::npos) << r.path;
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kUid), std::string::npos) << name;
  }
}

TEST(CloudBackup, PartsAreExactly8MiBAndOneByteMoreMakesASecondPart) {
  for (std::size_t size : {std::size_t(8'388'608), std::size_t(8'388'609)}) {
    CloudShop shop;
    auto m = upload_cloud_backup_file(shop.capp, shop.token, shop.client(), shop.file_of(size));
    ASSERT_TRUE(m) << m.error().message;
    const std::string prefix = kRoutes + "/uploads/" + kUpload + "/parts/";
    ASSERT_EQ(shop.cloud.count(prefix + "1"), 1u);
    EXPECT_EQ(shop.cloud.parts[1].size(), 8'388'608u);
    // A file of exactly one part must not be followed by an empty second one.
    EXPECT_EQ(shop.cloud.count(prefix + "2"), size > 8'388'608 ? 1u : 0u);
    if (size > 8'388'608) {
      EXPECT_EQ(shop.cloud.parts[2].size(), 1u);
    }
    // The cloud reports the length of the joined parts, so this also shows that no byte was lost
    // or sent twice at the boundary.
    EXPECT_EQ(m->byte_length, size);
  }
}

TEST(CloudBackup, FiveHundredsAreRetriedAfterOneAndTwoSeconds) {
  CloudShop shop;
  const std::string part = kRoutes + "/uploads/" + kUpload + "/parts/1";
  // Queued replies are used up before the standing route answers. The part is thus sent three
  // times (503, dropped connection, 200) with a pause after each of the two failures, and the
  // upload goes on without a cancel.
  shop.cloud.server.queue("POST", part, HttpReply::json(503, "{}"));
  shop.cloud.server.queue("POST", part, HttpReply::closed());
  auto m = upload_cloud_backup_file(shop.capp, shop.token, shop.client(), shop.file_of(100));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(shop.pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(shop.cloud.count(part), 3u);
  EXPECT_EQ(shop.cloud.count(kRoutes + "/uploads/" + kUpload + "/cancel"), 0u);
}

TEST(CloudBackup, FailedUploadsEndWithTheirTextAndACancel) {
  const std::string at = kRoutes + "/uploads/" + kUpload;
  // The replies are queued on path alone and the other routes answer normally, so each case fails
  // at one chosen step of the upload.
  struct Case {
    const char* name;
    std::string path;
    std::vector<HttpReply> replies;
    const char* failure;
    bool cancelled;
  };
  // A 5xx is retried until the third attempt, whose code then chooses the text, while a 413 or 400
  // ends the upload with a single reply. A cancel is expected once the cloud has given a usable
  // upload id. That includes the wrong part size, but not "upload-1", which leaves nothing to
  // cancel.
  std::vector<Case> cases = {
      {"third 5xx decides by its code",
       at + "/parts/1",
       {HttpReply::json(500, "{}"), HttpReply::json(502, "{}"),
        HttpReply::json(503, R"({"code":"backup_in_progress"})")},
       "backup_in_progress",
       true},
      {"too large",
       at + "/parts/1",
       {HttpReply::json(413, R"({"code":"backup_too_large"})")},
       "backup_too_large",
       true},
      {"other code",
       at + "/parts/1",
       {HttpReply::json(400, R"({"code":"nope"})")},
       "The encrypted cloud backup could not be uploaded",
       true},
      {"404 not JSON", at + "/parts/1", {HttpReply::text(404, "Not Found")}, "Invalid cloud backup response", true},
      {"no connection",
       at + "/parts/1",
       {HttpReply::closed(), HttpReply::closed(), HttpReply::closed()},
       "Cloud backup connection failed; please retry",
       true},
      {"part size",
       kRoutes + "/uploads",
       {HttpReply::json(200, json{{"id", kUpload}, {"part_bytes", 5242880}}.dump())},
       "Unsupported upload part size",
       true},
      {"upload id",
       kRoutes + "/uploads",
       {HttpReply::json(200, R"({"id":"upload-1","part_bytes":8388608})")},
       "Invalid upload id",
       false},
      {"upper-case digest",
       at + "/complete",
       {HttpReply::json(200, json{{"id", kStored},
                                  {"byte_length", 100},
                                  {"sha256", upper(sha_hex(std::string(100, 'x')))},
                                  {"schema_version", 1},
                                  {"created_at", "t"}}
                                 .dump())},
       "Cloud backup verification failed",
       true},
      {"metadata", at + "/complete", {HttpReply::json(200, R"({"id":"x"})")}, "Invalid cloud backup metadata", true},
  };
  for (auto& c : cases) {
    CloudShop shop;
    for (auto& r : c.replies) shop.cloud.server.queue("POST", c.path, r);
    // One hundred bytes fit in a single part, so parts/1 is the only part request a case has to
    // script.
    auto m = upload_cloud_backup_file(shop.capp, shop.token, shop.client(), shop.file_of(100));
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message, c.failure) << c.name;
    // Exactly one cancel, so sending it twice would fail as well.
    EXPECT_EQ(shop.cloud.count(at + "/cancel"), c.cancelled ? 1u : 0u) << c.name;
  }
}

TEST(CloudBackup, WithoutLinkedRecoveryOrAMachineIdNothingIsSent) {
  // A null pointer removes the setting. The three rows are no link at all, a key that is too short
  // beside a valid id, and an id without its key. All must give the same "not linked" text.
  for (auto [key, id] : {std::pair<const char*, const char*>{nullptr, nullptr},
                         {"abcd", kAccount.c_str()},
                         {nullptr, kAccount.c_str()}}) {
    CloudShop shop;
    shop.set("account_backup_key", key ? std::optional<std::string>(key) : std::nullopt);
    shop.set("account_backup_id", id ? std::optional<std::string>(id) : std::nullopt);
    EXPECT_EQ(cloud_backup_now(shop.capp, shop.token).error().message, kCloudNotLinked);
    EXPECT_EQ(list_cloud_backups(shop.capp, shop.token).error().message, kCloudNotLinked);
    EXPECT_EQ(restore_cloud_backup(shop.capp, kStored, std::nullopt, shop.token).error().message, kCloudNotLinked);
    EXPECT_TRUE(shop.cloud.server.requests().empty());
    EXPECT_TRUE(shop.temporaries().empty());
  }
  CloudShop shop;
  shop.capp.machine_uid = "1234567";
  EXPECT_EQ(cloud_backup_now(shop.capp, shop.token).error().message, "Could not identify this register");
  EXPECT_EQ(list_cloud_backups(shop.capp, shop.token).error().message, "Could not identify this register");
  // Put back so that the next refusal can only be caused by the backup identifier.
  shop.capp.machine_uid = kUid;
  // Placed in the request path, this text would climb out of the backups route, so it has to be
  // refused before any request is made.
  EXPECT_EQ(restore_cloud_backup(shop.capp, "../uploads", std::nullopt, shop.token).error().message,
            "Invalid cloud backup identifier");
  shop.sign_in("e-manager", "manager");
  EXPECT_EQ(cloud_backup_now(shop.capp, shop.token).error().message, "Administrator authorization required");
  // The request list is never cleared in this shop, so this covers each of the refusals above.
  EXPECT_TRUE(shop.cloud.server.requests().empty());
}

TEST(CloudBackup, ListFailures) {
  struct Case {
    HttpReply reply;
    const char* failure;
  };
  // One bad entry fails the whole list instead of being skipped, and an object where the array
  // belongs is refused as well. Only a reply that is not JSON has its own text.
  std::vector<Case> cases = {
      {HttpReply::text(200, "<html>"), "Invalid cloud backup list: the reply is not JSON"},
      {HttpReply::json(500, "{}"), "Cloud backups could not be loaded"},
      {HttpReply::json(200, R"({"backups":[{"id":"x"}]})"), "Cloud backups could not be loaded"},
      {HttpReply::json(200, R"({"backups":{}})"), "Cloud backups could not be loaded"},
  };
  for (auto& c : cases) {
    CloudShop shop;
    shop.cloud.server.queue("GET", kRoutes, c.reply);
    EXPECT_EQ(list_cloud_backups(shop.capp, shop.token).error().message, c.failure);
    // Unlike a part upload, a 500 here is final. Only one bad reply is queued, so a retry would
    // reach the standing route and succeed.
    EXPECT_EQ(shop.cloud.count(kRoutes), 1u) << "sent once, without retries";
  }
}

TEST(CloudBackup, DownloadsThatDoNotMatchTheirHeadChangeNothing) {
  const std::string file(4096, 'z');
  // Replaces the headers completely, so a case can leave one out and test its absence.
  auto reply = [&](std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    HttpReply r = HttpReply::text(200, std::move(body));
    r.headers = std::move(headers);
    return r;
  };
  const auto sha = sha_hex(file);
  struct Case {
    const char* name;
    HttpReply reply;
    const char* failure;
  };
  // Format and digest are both right, so the refusal can only come from the size: a chunked reply
  // announces no content-length.
  HttpReply chunked = reply(file, {{"x-backup-encrypted", "v1"}, {"x-backup-sha256", sha}});
  chunked.chunked = 1000;
  HttpReply truncated =
      reply(file.substr(0, 4095), {{"x-backup-encrypted", "v1"}, {"x-backup-sha256", sha}, {"content-length", "4096"}});
  // Closing the connection ends the reply. Otherwise the client could go on waiting for byte 4096.
  truncated.close_after_body = true;
  // The digest is that of all 4097 bytes, but the client reads only the 4096 announced, so the two
  // cannot match.
  HttpReply longer = reply(
      file + "!", {{"x-backup-encrypted", "v1"}, {"x-backup-sha256", sha_hex(file + "!")}, {"content-length", "4096"}});
  longer.close_after_body = true;
  // Apart from the 404, each reply is wrong in one respect. The 63-byte file, for example, carries
  // its own correct digest and so fails on size alone, and the 64 letters 'g' have the right
  // length but are not hex.
  std::vector<Case> cases = {
      {"wrong digest", reply(file, {{"x-backup-encrypted", "v1"}, {"x-backup-sha256", sha_hex("other")}}),
       "Cloud backup checksum mismatch; current database was not changed"},
      {"one byte short", truncated, "Cloud backup checksum mismatch; current database was not changed"},
      // The byte past the announced length is not part of the answer.
      {"one byte long", longer, "Cloud backup checksum mismatch; current database was not changed"},
      {"chunked", chunked, "Invalid cloud backup size"},
      {"too small",
       reply(file.substr(0, 63), {{"x-backup-encrypted", "v1"}, {"x-backup-sha256", sha_hex(file.substr(0, 63))}}),
       "Invalid cloud backup size"},
      {"format", reply(file, {{"x-backup-encrypted", "v2"}, {"x-backup-sha256", sha}}),
       "The cloud backup format is not supported"},
      {"no format", reply(file, {{"x-backup-sha256", sha}}), "The cloud backup format is not supported"},
      {"short digest", reply(file, {{"x-backup-encrypted", "v1"}, {"x-backup-sha256", sha.substr(1)}}),
       "Cloud backup checksum is missing"},
      {"not hex", reply(file, {{"x-backup-encrypted", "v1"}, {"x-backup-sha256", std::string(64, 'g')}}),
       "Cloud backup checksum is missing"},
      {"status", HttpReply::json(404, "{}"), "The encrypted cloud backup could not be downloaded"},
  };
  for (auto& c : cases) {
    CloudShop shop;
    shop.set("store_name", "Kept");
    shop.cloud.server.queue("GET", kRoutes + "/" + kStored, c.reply);
    auto r = restore_cloud_backup(shop.capp, kStored, std::nullopt, shop.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.failure) << c.name;
    EXPECT_TRUE(shop.temporaries().empty()) << c.name;
    EXPECT_EQ(shop.store_name(), "Kept");
    // The owner is not asked for approval until the downloaded file has passed its checks.
    EXPECT_EQ(shop.cloud.count("/api/backup-recovery/device/start"), 0u) << c.name;
  }
}

TEST(AccountLink, AnUnlinkedPcIsLinkedOnceAndALinkedOneIsLeftAlone) {
  CloudShop shop;
  // The fixture starts out linked, so both settings are removed to get an unlinked PC.
  shop.set("account_backup_key", std::nullopt);
  shop.set("account_backup_id", std::nullopt);
  auto status = connect_auto_backup_account(shop.capp.backup, "ar", shop.token);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["accountRecovery"], true);
  // The service sent the key in base64, and it is stored as hex.
  EXPECT_EQ(shop.setting("account_backup_key"), to_hex(shop.key));
  auto id = shop.setting("account_backup_id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_uuid_text(*id));
  // Index 14 is the version digit: eight digits, a hyphen, four digits and another hyphen come
  // before it.
  EXPECT_EQ((*id)[14], '7') << "a new UUID v7";
  auto starts = shop.cloud.server.requests_to("/api/backup-recovery/device/start");
  ASSERT_EQ(starts.size(), 1u);
  // The id sent for approval and the id stored afterwards must be the same, or a later restore
  // would ask for an id the owner never linked.
  EXPECT_EQ(json::parse(starts[0].body)["backup_id"], *id);
  EXPECT_EQ(json::parse(starts[0].body)["action"], "link");

  // Linked now: the status at once, no request to the service.
  shop.cloud.server.clear_requests();
  auto again = connect_auto_backup_account(shop.capp.backup, "en", shop.token);
  ASSERT_TRUE(again);
  EXPECT_EQ(shop.setting("account_backup_id"), id);
  EXPECT_TRUE(shop.cloud.server.requests().empty());
}

TEST(AccountLink, HalfLinkedOrRefusedLinksWriteNothing) {
  {
    CloudShop shop;
    // The key is still set, so this is half a link. It is reported as incomplete rather than
    // completed with a new id, and an id that is not a UUID is treated the same way.
    shop.set("account_backup_id", std::nullopt);
    EXPECT_EQ(connect_auto_backup_account(shop.capp.backup, "en", shop.token).error().message,
              "Account backup recovery settings are incomplete");
    shop.set("account_backup_id", "not-a-uuid");
    EXPECT_EQ(connect_auto_backup_account(shop.capp.backup, "en", shop.token).error().message,
              "Account backup recovery settings are incomplete");
    EXPECT_TRUE(shop.cloud.server.requests().empty());
  }
  CloudShop shop;
  shop.set("account_backup_key", std::nullopt);
  shop.set("account_backup_id", std::nullopt);
  // Used before the standing route, which would have approved.
  shop.cloud.server.queue("GET", "/api/backup-recovery/device/poll/" + kCode,
                          HttpReply::json(200, R"({"status":"denied"})"));
  EXPECT_EQ(connect_auto_backup_account(shop.capp.backup, "en", shop.token).error().message,
            "The account backup request was denied.");
  // The id had already been sent with the start request, yet a denial must leave both settings
  // unset, or the PC would count as linked or half linked next time.
  EXPECT_FALSE(shop.setting("account_backup_key"));
  EXPECT_FALSE(shop.setting("account_backup_id"));
  shop.sign_in("e-manager", "manager");
  EXPECT_EQ(connect_auto_backup_account(shop.capp.backup, "en", shop.token).error().message,
            "Administrator authorization required");
}

TEST(AccountLink, ALocalAccountBackupIsRestoredThroughTheSameApproval) {
  CloudShop shop;
  shop.set("store_name", "Before");
  const fs::path file = shop.elsewhere / "shop.vorthane-backup";
  ASSERT_TRUE(backup_database(shop.app, file.string(), std::nullopt, "account", shop.token));
  shop.set("store_name", "After");
  // The context points into the shop, so the shop has to outlive it. Its recovery_env is the
  // fixture's, which leads the approval to the same loopback cloud.
  RestoreContext context;
  context.key = &shop.secret;
  context.db_lock = &shop.db_lock;
  context.warning = &shop.warning;
  context.grant = &shop.grant;
  context.app_data_dir = shop.app.app_data_dir;
  context.recovery_env = shop.capp.backup.recovery_env;
  auto r = restore_database(context, file.string(), std::nullopt, "ar", shop.token);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(shop.store_name(), "Before");
  auto starts = shop.cloud.server.requests_to("/api/backup-recovery/device/start");
  ASSERT_EQ(starts.size(), 1u);
  // The approval is requested for the id the shop was linked under when the backup was made.
  EXPECT_EQ(json::parse(starts[0].body)["backup_id"], kAccount);
  EXPECT_EQ(json::parse(starts[0].body)["action"], "restore");
  EXPECT_EQ(json::parse(starts[0].body)["locale"], "ar");
}
