// The page's file operations: paths the page gives never reach the program's
// own files, a NUL byte never shortens a path, and a text file is replaced
// whole, never written through a link or truncated in place.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include "shell/facilities.hpp"
#include "support/temp_dir.hpp"

namespace vpos::shell {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Files {
  testing::TempDir home;
  fs::path data = home / "data";
  fs::path docs = home / "docs";
  Files() {
    fs::create_directories(data);
    fs::create_directories(docs);
    std::ofstream(data / "pos.db.enc", std::ios::binary) << "IMAGE";
    fs::create_symlink(data / "pos.db.enc", docs / "report.csv");  // a link planted at an export's name
    fs::create_directory_symlink(data, docs / "shop");
  }
};

TEST(PageFiles, PathsIntoTheDataDirectoryOrCutShortAreRefused) {
  Files f;
  const std::string nul_path = (f.docs / "victim.txt").string() + std::string("\0.x", 3);
  struct Case {
    std::string path;
    const char* cause;
  } cases[] = {
      {"report.csv", "The file path must be absolute"},
      {nul_path, "The file path contains a NUL byte"},
      {(f.data / "pos.db.enc").string(), "The file path lies inside the application's data directory"},
      {(f.docs / "shop" / "pos.db.enc").string(), "The file path lies inside the application's data directory"},
  };
  for (const Case& c : cases) {
    auto w = write_text_file(c.path, "x", f.data);
    ASSERT_FALSE(w) << c.path;
    EXPECT_NE(w.error().message.find(c.cause), std::string::npos) << w.error().message;
    auto r = read_file_bytes(c.path, f.data);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message.find(c.cause), std::string::npos) << r.error().message;
  }
  // Reading through a link into the data directory is refused too.
  auto linked = read_text_file((f.docs / "report.csv").string(), f.data);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("inside the application's data directory"), std::string::npos);
  EXPECT_EQ(text_of(f.data / "pos.db.enc"), "IMAGE");
  EXPECT_EQ(names_in(f.data), std::vector<std::string>{"pos.db.enc"});
  EXPECT_FALSE(fs::exists(f.docs / "victim.txt"));
}

TEST(PageFiles, ATextFileIsReplacedWholeAndALinkAtItsNameIsNotFollowed) {
  Files f;
  // The link is replaced by the file; what it pointed to is untouched.
  ASSERT_TRUE(write_text_file((f.docs / "report.csv").string(), "name,qty\n", f.data));
  EXPECT_FALSE(fs::is_symlink(f.docs / "report.csv"));
  EXPECT_EQ(text_of(f.docs / "report.csv"), "name,qty\n");
  EXPECT_EQ(text_of(f.data / "pos.db.enc"), "IMAGE");

  // An existing file is replaced, not truncated in place: a reader that has
  // it open still sees the whole old content, and no temporary is left.
  const fs::path target = f.docs / "export.csv";
  ASSERT_TRUE(write_text_file(target.string(), "old content", f.data));
  int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_text_file(target.string(), "new", f.data));
  char buf[64] = {};
  ssize_t n = ::pread(reader, buf, sizeof buf, 0);
  ::close(reader);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "old content");
  EXPECT_EQ(read_text_file(target.string(), f.data).value(), "new");
  EXPECT_EQ(names_in(f.docs), (std::vector<std::string>{"export.csv", "report.csv", "shop"}));
}

TEST(PageFiles, AByteBoundRefusesALargerFileAndStopsAnEndlessOne) {
  Files f;
  const fs::path image = f.docs / "scan.png";
  std::ofstream(image, std::ios::binary) << std::string(1000, 'x');
  EXPECT_EQ(read_file_bytes(image.string(), f.data, 1000).value().size(), 1000u);
  auto over = read_file_bytes(image.string(), f.data, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "The file is larger than 999 bytes");
  // A device without an end stops as soon as the bound is passed.
  auto endless = read_file_bytes("/dev/zero", f.data, 70000);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "The file is larger than 70000 bytes");
  // Without a bound the whole file is read, as before.
  EXPECT_EQ(read_file_bytes(image.string(), f.data).value().size(), 1000u);
}

// A save dialog given only a file name opens where the user keeps files:
// the last folder chosen, else documents, else home; a candidate that is not
// an existing directory is passed over.
TEST(SaveDialogFolder, LastFolderThenDocumentsThenHome) {
  testing::TempDir tmp;
  const std::string last = (tmp.path() / "exports").string(), docs = (tmp.path() / "Documents").string(),
                    home = tmp.path().string(), gone = (tmp.path() / "removed").string();
  fs::create_directories(last);
  fs::create_directories(docs);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {last, docs, home, last}, {"", docs, home, docs}, {gone, docs, home, docs},
      {"", "", home, home},     {"", gone, home, home}, {"relative", "Documents", home, home},
      {"", "", "", ""},
  };
  for (const auto& [l, d, h, expected] : cases)
    EXPECT_EQ(save_dialog_folder(l, d, h), expected) << l << " | " << d << " | " << h;
}

}  // namespace
}  // namespace vpos::shell
