// Start-up recovery: every row of the decision table and every refusal, each
// on its own fixture data directory; and restore activation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "db_crypto/db_files.hpp"
#include "db_crypto/recovery.hpp"
#include "db_crypto/role_files.hpp"
#include "shop_db.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
using namespace vpos::testing;
namespace fs = std::filesystem;

namespace {
// The fixtures encrypt with this secret and recovery decrypts with it, so an image made here opens
// unless a row uses another secret on purpose.
const EncryptionKey kKey{"5b0e7a3c9d1f4e2a8b6c0d3e7f1a2b4c"};
// Spelled out by hand so that a change to the marker's format fails these tests. The newline is
// part of the header; "none" or a 64-character fingerprint follows it directly.
const std::string kMarkerHead = "VorthanePOS runtime recovery v1\n";

// ASSERT_TRUE needs a void function and returns only from this helper. After a failure the calling
// setup carries on, though the test is already marked failed.
void write_marker(const fs::path& dir) { ASSERT_TRUE(write_recovery_marker(dir)); }

// Counts files, not crashes: a single preserved crash contributes one entry for pos.db and one for
// each side file kept with it.
std::vector<std::string> recovery_sets(const fs::path& dir) {
  std::vector<std::string> v;
  // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
  for (auto& n : listing(dir))
    if (n.rfind("pos.db.recovery-", 0) == 0) v.push_back(n);
  return v;
}

// Recomputes the expected marker text from the directory as it is now and compares the whole file,
// header included. A marker still naming a replaced image therefore gives false. The fingerprint
// must be computable, since its result is dereferenced unchecked.
bool marker_names_image(const fs::path& dir) {
  return read_text(dir / "pos.db.runtime-recovery") == *runtime_recovery_fingerprint(dir);
}

// Counts the items inside the encrypted image by decrypting it to a scratch file next to it. The
// scratch file is removed again so that it does not stay behind in the fixture directory.
long image_items(const fs::path& dir) {
  auto plain = decrypt_with_secret(kKey.secret, read_bytes(dir / "pos.db.enc"));
  // No item count is negative, so an image that does not decrypt can never satisfy an expected
  // count.
  if (!plain) return -1;
  write_bytes(dir / "check.db", *plain);
  long n = item_count(dir / "check.db");
  fs::remove(dir / "check.db");
  return n;
}
}  // namespace

TEST(StartupRecovery, DecisionTableStarts) {
  // setup builds the files a previous run left behind, and check looks at the directory after
  // recovery has accepted them.
  struct Row {
    std::string what;
    std::function<void(const fs::path&)> setup;
    std::function<void(const fs::path&)> check;
  };
  std::vector<Row> rows = {
      {"empty directory: fresh start", [](const fs::path&) {},
       [](const fs::path& d) {
         // With no image to name, the marker records "none". Recovery leaves creating pos.db to
         // the later opening step.
         EXPECT_EQ(read_text(d / "pos.db.runtime-recovery"), kMarkerHead + "none");
         EXPECT_FALSE(fs::exists(d / "pos.db"));
       }},
      {"image and matching marker: the normal start",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 3);
         write_marker(d);
       },
       [](const fs::path& d) {
         // The fixture wrote no plaintext, so the three items can only have come out of the image.
         EXPECT_EQ(item_count(d / "pos.db"), 3);
         EXPECT_EQ(file_mode(d / "pos.db"), 0600u);
         // The image was read but not replaced, so there is no earlier version to keep.
         EXPECT_FALSE(fs::exists(d / "pos.db.enc.bak"));
         EXPECT_TRUE(marker_names_image(d));
       }},
      {"image with marker none and no plaintext: still the normal start",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 2);
         // The marker is out of date, but without a plaintext nothing competes with the image. The
         // same marker beside a differing plaintext is refused in the table further down.
         write_text(d / "pos.db.runtime-recovery", kMarkerHead + "none");
       },
       [](const fs::path& d) {
         EXPECT_EQ(item_count(d / "pos.db"), 2);
         EXPECT_TRUE(marker_names_image(d));
       }},
      {"crash while running: plaintext, journal, image, matching marker",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         write_marker(d);
         // Four items in pos.db and three more in its journal make seven, while the image still
         // holds one. Recovery has to prefer the newer plaintext.
         make_crashed_db(d, 4, 3);
       },
       [](const fs::path& d) {
         EXPECT_EQ(item_count(d / "pos.db"), 7);  // the journal was folded in
         EXPECT_EQ(image_items(d), 7);            // image rewritten from the verified copy
         EXPECT_EQ(image_items(d), 7);
         // The one-item image was replaced by a seven-item one, and the replaced image must
         // survive under this name.
         ASSERT_TRUE(fs::exists(d / "pos.db.enc.bak"));
         EXPECT_EQ(recovery_sets(d).size(), 3u);  // pos.db, -wal and -shm
         EXPECT_TRUE(marker_names_image(d));
       }},
      {"zero-length plaintext, no image: fresh", [](const fs::path& d) { write_text(d / "pos.db", ""); },
       [](const fs::path& d) {
         // A zero-length file holds no data, so it is not turned into an image and the marker
         // names none.
         EXPECT_EQ(read_text(d / "pos.db.runtime-recovery"), kMarkerHead + "none");
         EXPECT_EQ(fs::file_size(d / "pos.db"), 0u);
       }},
      {"first start killed inside its first migration: only the empty migrations table, fresh",
       [](const fs::path& d) {
         auto db = open_create(d / "pos.db");
         // The table exists but has no row, so no migration was completed. One inserted row is
         // enough to turn this into a refusal, as the first row of the refusal table shows.
         exec(db.get(),
              "PRAGMA journal_mode=WAL; CREATE TABLE _migrations(version INTEGER PRIMARY KEY, "
              "description TEXT NOT NULL, applied_at TEXT NOT NULL);");
       },
       [](const fs::path& d) {
         EXPECT_EQ(read_text(d / "pos.db.runtime-recovery"), kMarkerHead + "none");
         EXPECT_FALSE(fs::exists(d / "pos.db.enc"));
       }},
      {"first start killed before its first migration: a schema-less plaintext starts fresh",
       [](const fs::path& d) {
         auto db = open_create(d / "pos.db");
         // Creating and dropping a table makes SQLite write real pages while leaving the schema
         // empty, which a zero-length file would not exercise.
         exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA user_version=0; CREATE TABLE t(x); DROP TABLE t;");
       },
       [](const fs::path& d) {
         // Confirms that the fixture really was a non-empty file, so this row does not repeat the
         // zero-length case.
         EXPECT_GT(fs::file_size(d / "pos.db"), 0u);
         EXPECT_EQ(read_text(d / "pos.db.runtime-recovery"), kMarkerHead + "none");
         EXPECT_FALSE(fs::exists(d / "pos.db.enc"));
       }},
      {"crash in the middle of a commit: intact journal header, no complete frame",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         write_marker(d);
         make_crashed_db(d, 3, 2);
         auto wal = read_bytes(d / "pos.db-wal");
         // A WAL header is 32 bytes and a frame is a 24-byte header plus a whole page. The 100
         // bytes kept cover the frame header and 76 bytes of page, less than the smallest page of
         // 512, so no frame is complete.
         wal.resize(32 + 100);  // the header and a torn first frame
         write_bytes(d / "pos.db-wal", wal);
       },
       [](const fs::path& d) {
         EXPECT_EQ(item_count(d / "pos.db"), 3);  // the unfinished commit is discarded
         // The image held one item before. It now matches the three committed items, not the five
         // the full journal would have given.
         EXPECT_EQ(image_items(d), 3);
         EXPECT_EQ(recovery_sets(d).size(), 3u);  // the torn journal is kept, encrypted
       }},
      // The image and the marker naming it are renamed into place one after
      // the other; stopped in between, the plaintext is the image's content.
      {"stopped between a new image and its marker at exit",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         write_marker(d);
         make_crashed_db(d, 3, 2);
         // The folded content must be taken while the journal is still there. Read after the
         // removals below, it would lack the two items that exist only in the journal and hold
         // three instead of five.
         auto folded = checkpointed_bytes(d);
         fs::remove(d / "pos.db-wal");
         fs::remove(d / "pos.db-shm");
         write_bytes(d / "pos.db", folded);
         // The marker still names the one-item image, so its fingerprint does not match this one.
         // What makes the start acceptable is that the image decrypts to the same content as
         // pos.db.
         write_bytes(d / "pos.db.enc", *encrypt_with_secret(kKey.secret, folded));
       },
       [](const fs::path& d) {
         EXPECT_EQ(item_count(d / "pos.db"), 5);
         EXPECT_EQ(image_items(d), 5);
         // The image is replaced even though its content was already right, so a backup of it
         // appears.
         ASSERT_TRUE(fs::exists(d / "pos.db.enc.bak"));
         // No journal was left to fold in, so there is no crash state to preserve.
         EXPECT_TRUE(recovery_sets(d).empty());
         EXPECT_TRUE(marker_names_image(d));
       }},
      {"stopped between a new image and its marker while recovering from a crash",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         write_marker(d);
         make_crashed_db(d, 2, 3);
         // Unlike the row above, pos.db and its journal stay as the crash left them: two items
         // plus three in the journal. The image already holds all five, so the two agree only once
         // the journal has been folded in.
         write_bytes(d / "pos.db.enc", *encrypt_with_secret(kKey.secret, checkpointed_bytes(d)));
       },
       [](const fs::path& d) {
         EXPECT_EQ(item_count(d / "pos.db"), 5);
         EXPECT_EQ(image_items(d), 5);
         // The journal was still present, so the files as found are preserved, even though the
         // image already had their content.
         EXPECT_EQ(recovery_sets(d).size(), 3u);
         EXPECT_TRUE(marker_names_image(d));
       }},
      {"plaintext without image or journal",
       [](const fs::path& d) {
         make_crashed_db(d, 5, 0);
         // Removing both side files leaves a plain five-item database, which recovery can take as
         // it is.
         fs::remove(d / "pos.db-wal");
         fs::remove(d / "pos.db-shm");
       },
       [](const fs::path& d) {
         EXPECT_EQ(item_count(d / "pos.db"), 5);
         EXPECT_EQ(image_items(d), 5);
         // A plaintext without a journal is not altered by folding, so no encrypted set of the
         // original files is made.
         EXPECT_TRUE(recovery_sets(d).empty());
         EXPECT_TRUE(marker_names_image(d));
       }},
      {"plaintext and journal without image", [](const fs::path& d) { make_crashed_db(d, 2, 2); },
       [](const fs::path& d) {
         // Two items in pos.db and two in the journal, with no image to compare them with: the
         // plaintext is the only source and is accepted.
         EXPECT_EQ(item_count(d / "pos.db"), 4);
         EXPECT_EQ(image_items(d), 4);
         EXPECT_EQ(recovery_sets(d).size(), 3u);
         // There was no image before this start, so nothing was replaced and nothing is backed up.
         EXPECT_FALSE(fs::exists(d / "pos.db.enc.bak"));
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Created inside the loop so that no row sees files left by the row before it.
    TempDir dir;
    row.setup(dir.path());
    std::ostringstream err;
    auto w = recover_runtime_database(dir.path(), kKey, err);
    // An empty result means recovery succeeded, and a refusal returns its warning. The message
    // after the macro is evaluated only on failure, so *w is not read when w is empty. A failure
    // here ends the test, and the remaining rows do not run.
    ASSERT_FALSE(w) << *w;
    EXPECT_EQ(err.str(), "");
    row.check(dir.path());
    // Files are written under temporary names first. None of those may remain after a successful
    // recovery.
    for (auto& n : listing(dir.path())) EXPECT_NE(n.rfind(".pos.db.tmp-", 0), 0u) << n;
  }
}

TEST(StartupRecovery, RefusalsLeaveFilesAsFoundPlusOneCopy) {
  struct Row {
    std::string what;
    std::function<void(const fs::path&)> setup;
    // The last part of the warning. The text before it depends only on whether an image was
    // present, so the loop below builds it.
    std::string cause;
  };
  std::vector<Row> rows = {
      // A migration was recorded, so the file holds something; without its
      // settings table it is still not a shop database.
      {"plaintext with a recorded migration but no settings, no image",
       [](const fs::path& d) {
         auto db = open_create(d / "pos.db");
         exec(db.get(),
              "PRAGMA journal_mode=WAL; CREATE TABLE _migrations(version INTEGER PRIMARY KEY, "
              "description TEXT NOT NULL, applied_at TEXT NOT NULL);"
              "INSERT INTO _migrations VALUES(1, 'baseline', 'now');");
       },
       "The selected file is not a VorthanePOS database backup"},
      // The plaintext holds other data than the image in each of these.
      {"plaintext and image without marker",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         make_crashed_db(d, 2, 0);
       },
       "Untracked database copies require verified recovery"},
      {"marker none while image and plaintext exist",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         // With this marker and no plaintext the start is normal. Here a two-item plaintext stands
         // beside a one-item image, and nothing on disk tells which one is current.
         write_text(d / "pos.db.runtime-recovery", kMarkerHead + "none");
         make_crashed_db(d, 2, 0);
       },
       "Untracked database copies require verified recovery"},
      {"plaintext beside an image it differs from, marker naming an older image",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         write_marker(d);
         make_crashed_db(d, 2, 1);
         // Replaces the image after the marker was written, so the marker names the one-item
         // version. Image and plaintext now both hold three items (3, and 2 + 1) and are still
         // refused: equal item counts do not make equal content.
         make_image(d, kKey.secret, 3);
       },
       "Untracked database copies require verified recovery"},
      {"untracked plaintext whose journal the engine does not accept",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         make_crashed_db(d, 1, 0);
         // Long enough for a WAL header but without its magic number. Because an image is present,
         // the refusal is about the untracked copies; the same journal without an image gives the
         // flush failure tested below.
         write_text(d / "pos.db-wal", std::string(4096, 'x'));
       },
       "Untracked database copies require verified recovery"},
      {"journal shorter than its header",
       [](const fs::path& d) {
         make_crashed_db(d, 1, 0);
         // Twenty bytes are fewer than the 32 of a WAL header, so the length alone settles it
         // before the engine is asked.
         write_text(d / "pos.db-wal", std::string(20, 'x'));
       },
       "The surviving database journal is incomplete"},
      {"journal without base", [](const fs::path& d) { write_text(d / "pos.db-wal", std::string(4096, 'x')); },
       "A surviving database journal has no base database"},
      {"journal the engine does not accept",
       [](const fs::path& d) {
         // No image this time, so recovery gets as far as folding the journal in, and that step
         // fails.
         make_crashed_db(d, 1, 0);
         write_text(d / "pos.db-wal", std::string(4096, 'x'));
       },
       "Could not flush the recovered database"},
      {"journal with a damaged header",
       [](const fs::path& d) {
         // The journal holds two committed items. SQLite treats a WAL with a failing header
         // checksum as having no frames, so a plain open would drop them silently. Recovery must
         // refuse instead, unlike the torn first frame above, which held no finished commit.
         make_crashed_db(d, 1, 2);
         auto wal = read_bytes(d / "pos.db-wal");
         wal[17] ^= 0x40;  // a salt byte: the header checksum no longer matches
         write_bytes(d / "pos.db-wal", wal);
       },
       "Could not flush the recovered database"},
      {"marker names an image that is missing",
       [](const fs::path& d) { write_text(d / "pos.db.runtime-recovery", kMarkerHead + std::string(64, 'a')); },
       "The registered encrypted database snapshot is missing"},
      {"marker malformed",
       [](const fs::path& d) {
         make_image(d, kKey.secret, 1);
         // The header is right and an image is present, so the refusal can only come from the
         // value. It is matched exactly, letter case included.
         write_text(d / "pos.db.runtime-recovery", kMarkerHead + "nonE");
       },
       "The runtime recovery state could not be verified"},
      {"marker with a wrong header",
       [](const fs::path& d) { write_text(d / "pos.db.runtime-recovery", "VorthanePOS runtime recovery v2\nnone"); },
       "The runtime recovery state could not be verified"},
      {"image from another PC",
       [](const fs::path& d) {
         // The marker is written for this very image, so the fingerprint matches and decryption is
         // the first thing that can fail.
         make_image(d, "another machine", 1);
         write_marker(d);
       },
       "Decryption failed \xE2\x80\x94 wrong machine"},
      {"plaintext is a directory", [](const fs::path& d) { fs::create_directory(d / "pos.db"); },
       "The runtime database is not a regular file"},
      {"journal is a directory",
       [](const fs::path& d) {
         make_crashed_db(d, 1, 0);
         // pos.db stays a valid base, which leaves the type of the journal entry as the only thing
         // wrong.
         fs::remove(d / "pos.db-wal");
         fs::create_directory(d / "pos.db-wal");
       },
       "The runtime database journal is not a regular file"},
      {"not a shop database",
       [](const fs::path& d) {
         // A sound SQLite file, so it passes the flush and is refused for its content. The row
         // after it is not a database at all and already fails at the flush.
         auto db = open_create(d / "pos.db");
         exec(db.get(), "CREATE TABLE other(x)");
       },
       "The selected file is not a VorthanePOS database backup"},
      {"not a database at all", [](const fs::path& d) { write_text(d / "pos.db", std::string(8192, 'z')); },
       "Could not flush the recovered database"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    row.setup(dir.path());
    auto before = listing(dir.path());
    std::map<std::string, Bytes> content;
    // Some rows put a directory where a file is expected. Those names are compared through the
    // listings, and only regular files have bytes to compare.
    for (auto& n : before)
      if (fs::is_regular_file(dir / n)) content[n] = read_bytes(dir / n);
    std::ostringstream err;
    auto w = recover_runtime_database(dir.path(), kKey, err);
    ASSERT_TRUE(w);
    bool had_image = content.count("pos.db.enc");
    // With an image the warning gives the path of the copy made of it. Without one it uses a fixed
    // phrase, because there was nothing to copy.
    std::string preserved = had_image ? (dir / "pos.db.enc.bak").string() : "the encrypted database file";
    EXPECT_EQ(*w, "Database recovery required. Preserved " + preserved + ". Cause: " + row.cause);
    // The log line carries the same text as the returned warning, so what an operator reads and
    // what the program reports cannot drift apart.
    EXPECT_EQ(err.str(), "[VorthanePOS] DB startup recovery required: " + *w + "\n");
    auto after = listing(dir.path());
    if (had_image) {
      // No fixture creates a .bak file, so the one found here was made by this refusal and must
      // equal the refused image byte for byte.
      EXPECT_EQ(read_bytes(dir / "pos.db.enc.bak"), content["pos.db.enc"]);
      // Takes the one permitted addition out of the listing. Any other new, missing or renamed
      // file then breaks the comparison with before.
      after.erase(std::find(after.begin(), after.end(), "pos.db.enc.bak"));
    }
    EXPECT_EQ(after, before);
    // An unchanged listing would not show a journal folded into pos.db or a rewritten marker, so
    // the bytes are compared as well.
    for (auto& [n, b] : content) EXPECT_EQ(read_bytes(dir / n), b) << n;
  }
}

TEST(StartupRecovery, AnImageThatCannotBeCopiedIsNamedAsTheOriginal) {
  TempDir dir;
  fs::create_directory(dir / "pos.db.enc");  // cannot be read, so not copied either
  std::ostringstream err;
  auto w = recover_runtime_database(dir.path(), kKey, err);
  ASSERT_TRUE(w);
  // The third form of the warning: neither a .bak path nor the generic phrase, but the original
  // itself. The cause ends in the system's text for reading a directory.
  EXPECT_EQ(*w, "Database recovery required. Preserved the original encrypted database file. Cause: Read enc: " +
                    std::string(std::strerror(EISDIR)));
  // No marker was written either, so the next start meets the same state and refuses again.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pos.db.enc"});
}

// A PC refused at every start (a service restarting it in a loop) keeps one
// copy of the image it refuses, not one per start.
TEST(StartupRecovery, RepeatedRefusalsKeepOneCopyOfTheImageAndBlockTheDatabase) {
  TempDir dir;
  make_image(dir.path(), kKey.secret, 1);
  // Two items in the plaintext, one in the image and no marker: the untracked-copies refusal from
  // the table above.
  make_crashed_db(dir.path(), 2, 0);
  StartupWarning warning;
  std::ostringstream err;
  for (int i = 0; i < 5; ++i) {
    auto opened = start_database(dir.path(), kKey, warning, nullptr, nullptr, err);
    // A refused recovery is not an error of the call. It returns success holding false and puts
    // the reason in warning.
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
  }
  EXPECT_EQ(read_bytes(dir / "pos.db.enc.bak"), read_bytes(dir / "pos.db.enc"));
  // Five refusals ran. A second copy would have taken a numbered name.
  EXPECT_FALSE(fs::exists(dir / "pos.db.enc.bak.1"));
  ASSERT_TRUE(warning.get());
  EXPECT_NE(warning.get()->find("Preserved " + (dir / "pos.db.enc.bak").string()), std::string::npos);
  write_text(dir / "store-main.json", "{}");
  // The pending warning blocks the path, so a caller cannot open the refused database by asking
  // where it is.
  auto path = get_db_path(warning, dir.path());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "Database recovery required");
  // The path error above is the short form. The full text, with the preserved copy and the cause,
  // is available here.
  EXPECT_EQ(*get_startup_warning(warning), json(*warning.get()));
}

TEST(StartupRecovery, OpeningCreatesMigratesAndSweeps) {
  TempDir dir;
  // The name has the prefix used for temporary files, so opening must sweep it away.
  write_text(dir / ".pos.db.tmp-1-2", "left by a crash");
  StartupWarning warning;
  std::vector<std::string> calls;
  // Both callbacks append to calls, so the comparison below checks that each ran once and that
  // migrate came before identity.
  auto migrate = [&](sqlite3* db) -> Result<> {
    calls.push_back("migrate");
    return sqlite_exec(db, "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT)");
  };
  auto identity = [&](sqlite3*) -> Result<> {
    calls.push_back("identity");
    return {};
  };
  auto opened = start_database(dir.path(), kKey, warning, migrate, identity);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(*opened);
  EXPECT_EQ(calls, (std::vector<std::string>{"migrate", "identity"}));
  EXPECT_EQ(file_mode(dir / "pos.db"), 0600u);
  EXPECT_FALSE(fs::exists(dir / ".pos.db.tmp-1-2"));
  // WAL mode is stored in the database file, so a new read-only connection can tell whether
  // opening set it.
  auto db = sqlite_open(dir / "pos.db", SQLITE_OPEN_READONLY);
  EXPECT_EQ(**sqlite_query_text(db->get(), "PRAGMA journal_mode"), "wal");

  auto failing = [](sqlite3*) -> Result<> { return fail("Migration v3: boom"); };
  // Runs the opening step on its own against the existing database. The migration's error must
  // reach the caller word for word.
  auto r = open_startup_database(dir.path(), failing, identity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Migration v3: boom");
}

TEST(RestoreActivation, ReplacesTheDatabaseAndKeepsThePrior) {
  TempDir dir, src;
  make_image(dir.path(), kKey.secret, 2);
  write_marker(dir.path());
  // Turns the two-item image into a live pos.db. No warning means the directory is in a normal
  // state before the restore starts.
  ASSERT_FALSE(recover_runtime_database(dir.path(), kKey));
  make_image(src.path(), kKey.secret, 9);
  auto r = activate_restore(kKey, dir.path(), src / "pos.db.enc", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(item_count(dir / "pos.db"), 9);
  // The new image has to hold the restored items too, or the next start without a plaintext would
  // bring back the old two.
  EXPECT_EQ(image_items(dir.path()), 9);
  EXPECT_TRUE(marker_names_image(dir.path()));
  // The database as it was before the restore is the .bak copy.
  auto prior = decrypt_with_secret(kKey.secret, read_bytes(dir / "pos.db.enc.bak"));
  ASSERT_TRUE(prior);
  // Written to the source directory so that the check adds no file to the restored one.
  write_bytes(src / "prior.db", *prior);
  EXPECT_EQ(item_count(src / "prior.db"), 2);
}

TEST(RestoreActivation, RollsBackToThePriorSnapshot) {
  TempDir dir, src;
  make_image(dir.path(), kKey.secret, 2);
  write_marker(dir.path());
  ASSERT_FALSE(recover_runtime_database(dir.path(), kKey));
  // A candidate that decrypts but is not a shop database.
  auto other = src / "other.db";
  {
    // The inner scope closes the connection before the file's bytes are read for the candidate.
    auto db = open_create(other);
    exec(db.get(), "CREATE TABLE x(y)");
  }
  // Encrypted with the right secret, so decryption succeeds and the refusal comes from the content
  // check.
  write_bytes(src / "cand.enc", *encrypt_with_secret(kKey.secret, read_bytes(other)));
  auto r = activate_restore(kKey, dir.path(), src / "cand.enc", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Restore activation failed: The selected file is not a VorthanePOS database backup");
  // The rollback succeeded and the shop is usable again with its two items, so this is an ordinary
  // error and needs no recovery.
  EXPECT_FALSE(r.error().recovery_required);
  EXPECT_EQ(item_count(dir / "pos.db"), 2);
  EXPECT_TRUE(marker_names_image(dir.path()));

  // Without any prior image there is nothing to roll back to.
  TempDir empty;
  write_bytes(src / "cand2.enc", *encrypt_with_secret(kKey.secret, read_bytes(other)));
  auto r2 = activate_restore(kKey, empty.path(), src / "cand2.enc", true);
  ASSERT_FALSE(r2);
  // Both the restore and the rollback failed. The flag tells the caller, and the message joins the
  // two causes.
  EXPECT_TRUE(r2.error().recovery_required);
  EXPECT_EQ(r2.error().message,
            "Database recovery required. Restore activation failed: The selected file is not a VorthanePOS "
            "database backup. Prior snapshot recovery failed: No prior encrypted database");
}

TEST(RoleFiles, BusinessDatabasePath) {
  TempDir dir;
  auto p = business_database_path(dir.path());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "Choose this PC role before opening the database");
  // One byte is no valid image. The choice depends on the file being there, not on what it holds.
  write_text(dir / "pos.db.enc", "x");
  // The path is returned although pos.db itself does not exist.
  EXPECT_EQ(*business_database_path(dir.path()), dir / "pos.db");
  // Both files are now present, and the register file takes precedence over the image.
  write_text(dir / "store-register.enc", "x");
  EXPECT_EQ(business_database_path(dir.path()).error().message, "The store service owns the business database");
  // A directory that could not be determined is passed on as an error with a prefix, before any
  // file is looked for.
  Result<fs::path> unresolved = fail("HOME is not set");
  EXPECT_EQ(business_database_path(unresolved).error().message, "Failed to get app data dir: HOME is not set");
}
