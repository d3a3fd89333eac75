// The CSV reader and writer: the usual quoting rules, ragged records, line
// breaks of every kind, per-record errors that never hide the next record,
// and streaming through a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/csv.hpp"
#include "common/utf8.hpp"
#include "support/temp_dir.hpp"

namespace vpos {
namespace {

using Fields = std::vector<std::string>;

// Every record as its fields, or "!" + the error text.
std::vector<Fields> read_all(CsvReader& r) {
  std::vector<Fields> out;
  while (auto rec = r.next()) out.push_back(*rec ? (*rec)->fields : Fields{"!" + rec->error().message});
  return out;
}

std::vector<Fields> parse(const std::string& text) {
  auto r = CsvReader::from_text(text, {.has_header = false});
  return read_all(r);
}

TEST(CsvReader, QuotingAndLineBreaks) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Fields> records;
  } cases[] = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"crlf and a lone cr", "a,b\r\nc\rd", {{"a", "b"}, {"c"}, {"d"}}},
      {"no final line break", "a", {{"a"}}},
      {"empty fields", ",,\n", {{"", "", ""}}},
      {"empty lines are no records", "\n\na\r\n\r\n\rb\n", {{"a"}, {"b"}}},
      {"quoted delimiter, quote and line break",
       "\"x,y\",\"say \"\"hi\"\"\",\"l1\r\nl2\"\n",
       {{"x,y", "say \"hi\"", "l1\r\nl2"}}},
      {"quoted empty field", "\"\",a\n", {{"", "a"}}},
      {"quote inside an unquoted field", "ab\"c,d\n", {{"ab\"c", "d"}}},
      {"text after a closing quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"ragged records", "a\nb,c,d\ne,f\n", {{"a"}, {"b", "c", "d"}, {"e", "f"}}},
      {"no trimming", " a , \"b\" \n", {{" a ", " \"b\" "}}},
      {"arabic", "شاي,٢٥٠\n", {{"شاي", "٢٥٠"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.records) << c.name;
}

TEST(CsvReader, ABadRecordIsAnErrorAndTheNextOneStillReads) {
  EXPECT_EQ(parse("a,b\nbad,\xE1\xED\xC7\nc,d\n"),
            (std::vector<Fields>{{"a", "b"}, {"!the record on line 2 is not valid UTF-8"}, {"c", "d"}}));
  // A line break inside quotes moves the line count of the records after it.
  EXPECT_EQ(parse("\"a\nb\",x\n\xFF\n"),
            (std::vector<Fields>{{"a\nb", "x"}, {"!the record on line 3 is not valid UTF-8"}}));
  EXPECT_EQ(parse("a\n\"open,b\nc\n"),
            (std::vector<Fields>{{"a"}, {"!the quoted field of the record on line 2 has no closing quote"}}));
  // A line of commas past the widest row is refused, not held.
  EXPECT_EQ(parse(std::string(16'383, ',') + "\n" + std::string(16'384, ',') + "\nc\n"),
            (std::vector<Fields>{Fields(16'384), {"!the record on line 2 has more than 16384 fields"}, {"c"}}));
}

// Only the errors that lose the rest of the input leave the reader broken.
TEST(CsvReader, AnInputThatBreaksOffIsBroken) {
  auto bad_record = CsvReader::from_text("a\n\xFF\nb\n", {.has_header = false});
  EXPECT_EQ(read_all(bad_record).size(), 3u);
  EXPECT_FALSE(bad_record.broken());

  auto open_quote = CsvReader::from_text("a\n\"b\nc\n", {.has_header = false});
  EXPECT_EQ(read_all(open_quote).size(), 2u);
  EXPECT_TRUE(open_quote.broken());

  // A read failure of the file itself (here: a directory).
  testing::TempDir dir;
  auto unreadable = CsvReader::open(dir.path(), {.has_header = false});
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(read_all(*unreadable),
            (std::vector<Fields>{{"!the file could not be read from line 1 on: Is a directory"}}));
  EXPECT_TRUE(unreadable->broken());
}

TEST(CsvReader, HeaderAndByteOrderMark) {
  auto r = CsvReader::from_text("\xEF\xBB\xBFsku,title\nA,B\n");
  ASSERT_TRUE(r.header());
  EXPECT_EQ(*r.header(), (Fields{"sku", "title"}));
  EXPECT_EQ(read_all(r), (std::vector<Fields>{{"A", "B"}}));

  // next() without header() still skips the header.
  auto skipped = CsvReader::from_text("h\nrow\n");
  EXPECT_EQ(read_all(skipped), (std::vector<Fields>{{"row"}}));

  auto empty = CsvReader::from_text("");
  ASSERT_TRUE(empty.header());
  EXPECT_TRUE(empty.header()->empty());
  EXPECT_FALSE(empty.next());

  auto bad = CsvReader::from_text("\xFF,sku\nrow\n");
  EXPECT_FALSE(bad.header());

  auto kept = CsvReader::from_text("\xEF\xBB\xBFx\n", {.has_header = false, .strip_bom = false});
  EXPECT_EQ(read_all(kept), (std::vector<Fields>{{"\xEF\xBB\xBFx"}}));
}

TEST(CsvReader, StreamsAFileThroughAPipe) {
  testing::TempDir dir;
  auto fifo = dir / "in.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Far more than a pipe holds, so records arrive split across reads.
  constexpr int kRecords = 20000;
  std::thread writer([&] {
    FILE* f = std::fopen(fifo.c_str(), "w");
    std::fputs("sku,title\n", f);
    for (int i = 0; i < kRecords; ++i) std::fprintf(f, "S%d,\"T\n%d\"\r\n", i, i);
    std::fclose(f);
  });
  auto r = CsvReader::open(fifo);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->header());
  int records = 0;
  bool all_right = true;
  while (auto rec = r->next()) {
    all_right = all_right && *rec &&
                (*rec)->fields == Fields{"S" + std::to_string(records), "T\n" + std::to_string(records)} &&
                (*rec)->line == 2 + 2 * static_cast<uint64_t>(records);
    ++records;
  }
  writer.join();
  EXPECT_EQ(records, kRecords);
  EXPECT_TRUE(all_right);
  EXPECT_EQ(CsvReader::open(dir / "missing.csv").error().message, "No such file or directory");
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
  std::string out;
  append_csv_record(out, {"plain", "a,b", "say \"hi\"", "l1\nl2", "cr\r", "=SUM(A1)", ""});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"l1\nl2\",\"cr\r\",=SUM(A1),\n");
  // What the writer writes, the reader reads back.
  auto back = CsvReader::from_text(out, {.has_header = false});
  EXPECT_EQ(read_all(back), (std::vector<Fields>{{"plain", "a,b", "say \"hi\"", "l1\nl2", "cr\r", "=SUM(A1)", ""}}));
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx", "x"},
      {"\xC2\xA0price\xC2\xA0", "price"},              // no-break space
      {"\xE2\x80\x83\xE3\x80\x80x\xE2\x80\xAF", "x"},  // em space, ideographic space, narrow no-break space
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                               // a zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // nor a byte-order mark
      {"شاي ", "شاي"},
      {"   ", ""},
      {"\xC2", "\xC2"},  // a truncated character stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace vpos
