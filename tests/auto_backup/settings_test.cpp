// Backup settings: the status record, key loading, destination checks,
// volume keys and failure codes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "backup_fixture.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {
// The loader takes a key of 64 hex digits and a salt of 32. Tests that need a bad key shorten this
// one by a digit, so the length is the only thing wrong with it.
const std::string kKey = std::string(64, 'a');
const std::string kSalt = std::string(32, 'b');
const std::string kId = "0192b3c4-d5e6-7f80-9a1b-2c3d4e5f6071";
}  // namespace

// A fresh shop has none of the backup rows, so the first block pins the defaults. It compares the
// JSON as text, which also pins the order of the fields. The later blocks change rows of the same
// shop, and each status read must reflect the rows as they stand then.
TEST(BackupStatus, ReadsEveryRowTheWayTheScreenShowsIt) {
  BackupShop shop;
  auto fresh = get_auto_backup_status(shop.app, shop.token);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->dump(), R"({"configured":false,"accountRecovery":false,"passwordRecovery":false,"enabled":false,)"
                           R"("destination":null,"intervalHours":1,"lastSuccessEpoch":null,"lastError":null})");

  // An interval outside the accepted ones falls back to one hour, not to the nearest choice: 300
  // gives 1 rather than 24, and 2 gives 1 as well. The text is read as a number first, so "+6"
  // counts as 6. The nullopt entry stands for a missing row.
  for (auto [stored, shown] : std::vector<std::pair<std::optional<std::string>, int>>{
           {"2", 1}, {"0", 1}, {"abc", 1}, {std::nullopt, 1}, {"24", 24}, {"+6", 6}, {"300", 1}, {"12", 12}}) {
    shop.set("auto_backup_interval_hours", stored);
    EXPECT_EQ(shop.status().interval_hours, shown) << stored.value_or("missing");
  }
  // An empty error and an epoch that is no number both read as absent, so a caller sees no value
  // instead of an empty message or the time 0.
  shop.set("auto_backup_last_error", "");
  shop.set("auto_backup_last_success_epoch", "x");
  EXPECT_EQ(shop.status().last_error, std::nullopt);
  EXPECT_EQ(shop.status().last_success_epoch, std::nullopt);
  shop.set("auto_backup_last_success_epoch", "1700000000");
  shop.set("auto_backup_last_error", "destination_full");
  // "yes" does not switch backups on. The values used for this row elsewhere are "1" for on and
  // "0" for off.
  shop.set("auto_backup_enabled", "yes");
  EXPECT_EQ(shop.status().last_success_epoch, 1700000000);
  EXPECT_EQ(shop.status().last_error, "destination_full");
  EXPECT_FALSE(shop.status().enabled);

  // The salt is good in both checks, so the key alone decides: 63 digits do not count as password
  // recovery, while 64 do, in upper case too.
  shop.set("portable_backup_key", std::string(63, 'a'));
  shop.set("portable_backup_salt", kSalt);
  EXPECT_FALSE(shop.status().password_recovery);
  shop.set("portable_backup_key", std::string(64, 'A'));
  EXPECT_TRUE(shop.status().password_recovery);
  shop.set("account_backup_key", kKey);
  // The account identifier is accepted in braces as well as in its plain form.
  shop.set("account_backup_id", "{" + kId + "}");
  auto s = shop.status();
  EXPECT_TRUE(s.account_recovery);
  EXPECT_TRUE(s.to_json()["configured"].get<bool>());
}

// One shop goes through all the states, so the order of the blocks matters. The signed-in employee
// is first a manager, then an administrator without system access, then a full administrator, whom
// the disable call needs.
TEST(BackupStatus, CommandsPassTheSessionGate) {
  BackupShop shop;
  EXPECT_EQ(get_auto_backup_status(shop.app, std::string("other")).error().message, "Authenticated session required");
  shop.sign_in("e-manager", "manager");
  EXPECT_EQ(get_auto_backup_status(shop.app, shop.token).error().message, "Administrator authorization required");
  EXPECT_EQ(disable_auto_backup(shop.app, shop.token).error().message, "Administrator authorization required");
  // An administrator whose row lost system access fails the permission check.
  shop.sign_in("e-admin", "admin");
  // The sign-in stays that of an administrator and only the employee row changes, so the refusal
  // shows that the row is looked up again when the command runs.
  shop.sql("UPDATE employees SET system_access = 0 WHERE id = 'e-admin'");
  EXPECT_EQ(get_auto_backup_status(shop.app, shop.token).error().message, "Permission required: manage_data");
  // Without this the disable call below would stop at the permission check.
  shop.sql("UPDATE employees SET system_access = 1 WHERE id = 'e-admin'");

  shop.set("auto_backup_enabled", "1");
  shop.set("auto_backup_destination", "/somewhere");
  // Disabling returns the new status at once. The row is kept with the value "0" instead of being
  // deleted.
  auto off = disable_auto_backup(shop.app, shop.token);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE((*off)["enabled"].get<bool>());
  EXPECT_EQ((*off)["destination"], "/somewhere");  // the other rows stay
  EXPECT_EQ(shop.setting("auto_backup_enabled"), "0");

  // On a register the store owns the database.
  std::ofstream(shop.data / "store-register.enc") << "x";
  // The marker file turns away even an administrator who has just passed the gate. This check
  // comes last because the marker would block the calls above too.
  EXPECT_EQ(get_auto_backup_status(shop.app, shop.token).error().message,
            "The store service owns the business database");
}

// Preferred account rows come first, then the stored password key, and only when neither is there
// does a given password create a new key. Rows that are incomplete or damaged end the load with an
// error instead of falling through to the next source.
TEST(BackupKeys, WhichKeyABackupUses) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> rows;
    // No password and a password that is too short are different failures, each with its own
    // message.
    std::optional<std::string> passphrase;
    bool prefer_account;
    std::string error;  // empty: loads
    // The first flag expects an account identifier in the result, the second a key made during
    // this call and not read from the rows.
    bool account = false, created = false;
  };
  // Two cases show the precedence best. An account key without its identifier fails even though a
  // complete password key is stored next to it. In the last case the stored key loads although the
  // password given is "other", and created stays false.
  std::vector<Case> cases = {
      {"nothing stored, no password",
       {},
       std::nullopt,
       true,
       "Set a recovery password before creating portable backups"},
      {"nothing stored, two characters", {}, "ab", false, "The backup recovery password must be at least 3 characters"},
      {"nothing stored, a password", {}, "abc", true, "", false, true},
      {"account key without id",
       {{"account_backup_key", kKey}, {"portable_backup_key", kKey}, {"portable_backup_salt", kSalt}},
       std::nullopt,
       true,
       "Account backup recovery settings are incomplete"},
      {"account id damaged",
       {{"account_backup_key", kKey}, {"account_backup_id", "nope"}},
       std::nullopt,
       true,
       "Account backup recovery settings are damaged"},
      {"account key damaged",
       {{"account_backup_key", "abc"}, {"account_backup_id", kId}},
       std::nullopt,
       true,
       "Account backup recovery settings are damaged"},
      {"account preferred", {{"account_backup_key", kKey}, {"account_backup_id", kId}}, std::nullopt, true, "", true},
      {"account not preferred",
       {{"account_backup_key", kKey}, {"account_backup_id", kId}},
       std::nullopt,
       false,
       "Set a recovery password before creating portable backups"},
      {"password key without salt",
       {{"portable_backup_key", kKey}},
       "abc",
       false,
       "Portable backup encryption settings are incomplete"},
      {"password key of 63 digits",
       {{"portable_backup_key", kKey.substr(1)}, {"portable_backup_salt", kSalt}},
       std::nullopt,
       false,
       "Portable backup encryption settings are damaged"},
      {"stored password key, upper case, other password given",
       {{"portable_backup_key", std::string(64, 'C')}, {"portable_backup_salt", kSalt}},
       "other",
       true,
       ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own shop, so rows from one case cannot decide the next.
    BackupShop shop;
    for (const auto& [k, v] : c.rows) shop.set(k, v);
    auto db = sqlite_connect(shop.data / "pos.db");
    auto keys = load_backup_keys(db->get(), c.passphrase, c.prefer_account);
    if (!c.error.empty()) {
      ASSERT_FALSE(keys) << c.what;
      EXPECT_EQ(keys.error().message, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(keys) << c.what << ": " << keys.error().message;
    EXPECT_EQ(keys->account_backup_id.has_value(), c.account) << c.what;
    EXPECT_EQ(keys->created, c.created) << c.what;
    EXPECT_EQ(keys->key_hex.size(), 64u) << c.what;
    // A salt belongs to password keys only; with an account key it must be empty.
    EXPECT_EQ(keys->salt_hex.size(), c.account ? 0u : 32u) << c.what;
    // When a password creates a key, the row is still missing afterwards, so storing the new key
    // is left to the caller.
    EXPECT_EQ(shop.setting("portable_backup_key").has_value(), c.rows.contains("portable_backup_key"))
        << c.what << ": loading never writes";
  }
}

// The accepted cases need the fixture to place shop.elsewhere on another drive than shop.data; on
// the same drive they would be refused as backup_same_volume.
TEST(BackupDestination, FoldersVolumesAndCodes) {
  BackupShop shop;
  fs::create_directories(shop.data / "inside" / "deeper");
  std::ofstream(shop.elsewhere / "file") << "x";
  struct Case {
    fs::path folder;
    std::string error;
  };
  // The "inside/.." entry resolves to the data folder itself, so comparing the path's text would
  // not be enough. A file that exists gets another message than a folder that is missing, and an
  // empty path counts as unavailable.
  std::vector<Case> cases = {
      {shop.data.path(), "Choose a backup location outside the application data folder"},
      {shop.data / "inside" / "deeper", "Choose a backup location outside the application data folder"},
      {shop.data / "inside" / "..", "Choose a backup location outside the application data folder"},
      {shop.elsewhere / "file", "Choose an available folder for automatic backups"},
      {shop.elsewhere / "missing", "The selected backup drive or folder is unavailable"},
      {"", "The selected backup drive or folder is unavailable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_backup_destination(shop.data.path(), c.folder).error().message, c.error) << c.folder;
  // The result is the canonical path, so the trailing dot is gone.
  EXPECT_EQ(*check_backup_destination(shop.data.path(), shop.elsewhere / "."), fs::canonical(shop.elsewhere.path()));

  // Another folder on the data folder's drive is no backup for it, however
  // it is reached. A folder whose name only starts like the data folder's is
  // outside it, and refused for its drive only.
  TempDir beside(shop.data.path().parent_path());
  fs::create_directory_symlink(beside.path(), shop.elsewhere / "link-to-beside");
  fs::create_directories(shop.data.path().string() + "-sibling");
  for (const fs::path& same :
       {beside.path(), shop.elsewhere / "link-to-beside", fs::path(shop.data.path().string() + "-sibling")})
    EXPECT_EQ(check_backup_destination(shop.data.path(), same).error().message, "backup_same_volume") << same;
  // This folder was made by its path and not through a TempDir, so the test removes it itself.
  fs::remove(shop.data.path().string() + "-sibling");
  // A link on the data folder's drive to a folder on another one is that folder.
  fs::create_directory_symlink(shop.elsewhere.path(), beside / "link-to-elsewhere");
  EXPECT_EQ(*check_backup_destination(shop.data.path(), beside / "link-to-elsewhere"),
            fs::canonical(shop.elsewhere.path()));
  // The explicit length 3 keeps the NUL and the text after it. Without it the string would end at
  // the NUL and the path would be the accepted folder.
  EXPECT_EQ(check_backup_destination(shop.data.path(), shop.elsewhere.path().string() + std::string("\0/x", 3))
                .error()
                .message,
            "The file path contains a NUL byte");

  // The key names a volume in lower case and drops the folders below it: "C:\Backups\Shop" gives
  // "c:", and a share gives its server and share name. The long-path prefix is skipped first. A
  // server without a share, a POSIX path and a relative path have no key.
  for (auto [path, key] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"C:\\Backups\\Shop", "c:"},
           {"c:/backups", "c:"},
           {"\\\\?\\D:\\x", "d:"},
           {"\\\\?\\UNC\\Server\\Share\\dir", "\\\\server\\share"},
           {"\\\\SERVER\\share\\other", "\\\\server\\share"},
           {"//server/Share", "\\\\server\\share"},
           {"\\\\server", std::nullopt},
           {"\\\\?\\UNC\\server", std::nullopt},
           {"/media/usb/backups", std::nullopt},
           {"relative", std::nullopt},
       })
    EXPECT_EQ(normalize_backup_path(path), key) << path;

  // The code is chosen from the wording, in either case and also in the middle of a message, so
  // rewording an error can change its code. Text that matches nothing becomes backup_failed.
  for (auto [text, code] : std::vector<std::pair<std::string, std::string>>{
           {"Write temporary backup: No space left on device", "destination_full"},
           {"Disk full", "destination_full"},
           {"The selected backup drive or folder is unavailable", "destination_unavailable"},
           {"Read: No such file or directory", "destination_unavailable"},
           {"backup_same_volume", "destination_same_volume"},
           {"BACKUP_SAME_VOLUME", "destination_same_volume"},
           {"Destination already exists: /x", "backup_failed"},
           {"Automatic backups are not enabled", "backup_failed"},
       })
    EXPECT_EQ(classify_backup_error(text), code) << text;
}
