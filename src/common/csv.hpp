// CSV reading and writing: the one reader of every CSV file the program takes
// in (products, supplier invoices) and the field quoting of the files it
// writes.
//
// Reader rules, the usual ones of spreadsheet programs:
// - fields are separated by the delimiter (a comma unless told otherwise) and
//   records by a line break: "\r\n", "\n" or a lone "\r";
// - a field that starts with a double quote is quoted: inside it delimiters
//   and line breaks are data and a doubled quote is one quote; text after the
//   closing quote, up to the next delimiter, is appended as written;
// - a quote inside an unquoted field is an ordinary character;
// - records may have any number of fields (ragged files are read as they
//   are); an empty line is no record;
// - nothing is trimmed: callers decide what white space means to them;
// - a leading UTF-8 byte-order mark is dropped unless told otherwise.
//
// Errors are per record: a record whose fields are not valid UTF-8, or that
// has more fields than max_fields, comes back as an Error and the reader goes
// on with the next record, so one bad line never hides the rest of the file.
// Two errors lose the rest of the input instead, and leave the reader
// broken(): a quoted field that runs to the end of the input (it swallowed
// every line after its start) and a read failure of the file itself (the
// record it cut short is that Error, never a record). Either ends the input
// after its one Error; a caller that must not act on part of a file checks
// broken().
//
// A file is read as a stream, record by record, so a caller may work through
// a large file (or a pipe) without holding it whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

struct CsvOptions {
  // The first record is the header, read with header(); next() starts after it.
  bool has_header = true;
  bool strip_bom = true;
  char delimiter = ',';
  // A record of more fields is an Error (its fields are not kept): a line
  // of commas would otherwise make millions of empty fields. The largest
  // row spreadsheet programs make.
  size_t max_fields = 16'384;
};

struct CsvRecord {
  std::vector<std::string> fields;
  uint64_t line = 0;  // 1-based line where the record starts
};

class CsvReader {
 public:
  // Opens the file for reading; the error text is the OS cause alone
  // (strerror), for the caller to wrap with its step label.
  static Result<CsvReader> open(const std::filesystem::path& path, CsvOptions options = {});
  static CsvReader from_text(std::string text, CsvOptions options = {});

  CsvReader(CsvReader&& other) noexcept;
  CsvReader& operator=(CsvReader&&) = delete;
  CsvReader(const CsvReader&) = delete;
  ~CsvReader();

  // The header record; empty when the input holds no record at all. Only with
  // has_header. A header that cannot be read is an Error.
  Result<std::vector<std::string>> header();

  // The next data record; nullopt at the end of the input.
  std::optional<Result<CsvRecord>> next();

  // Whether the input ended on an error that lost what followed it: the
  // records read so far are not the whole file.
  bool broken() const { return broken_; }

 private:
  CsvReader(int fd, std::string text, CsvOptions options);
  int peek();
  int get();
  bool fill();
  std::optional<Result<CsvRecord>> read_record();
  std::unexpected<Error> read_failure(uint64_t line);

  int fd_ = -1;  // -1: the text is the whole input
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  std::optional<std::string> read_error_;
  bool broken_ = false;
  CsvOptions options_;
  uint64_t line_ = 1;
  bool header_read_ = false;
  std::optional<Result<std::vector<std::string>>> header_;
};

// Appends one field as the writer's rules quote it: enclosed in double quotes
// only when it holds the delimiter, a double quote, "\r" or "\n", with every
// double quote doubled. Cells are written raw otherwise: a file whose text
// a spreadsheet might read as a formula guards it by its own rule, which its
// reader undoes (the products file: csv_import/products_csv.hpp).
void append_csv_field(std::string& out, std::string_view field, char delimiter = ',');

// Appends the fields joined by the delimiter and ended by "\n".
void append_csv_record(std::string& out, const std::vector<std::string_view>& fields, char delimiter = ',');

}  // namespace vpos
