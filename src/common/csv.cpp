#include "common/csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/utf8.hpp"

namespace vpos {

namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

CsvReader::CsvReader(int fd, std::string text, CsvOptions options)
    : fd_(fd), buf_(std::move(text)), eof_(fd < 0), options_(options) {
  if (!options_.has_header) header_read_ = true;
}

CsvReader::CsvReader(CsvReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      eof_(o.eof_),
      started_(o.started_),
      read_error_(std::move(o.read_error_)),
      broken_(o.broken_),
      options_(o.options_),
      line_(o.line_),
      header_read_(o.header_read_),
      header_(std::move(o.header_)) {}

CsvReader::~CsvReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CsvReader> CsvReader::open(const std::filesystem::path& path, CsvOptions options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  return CsvReader(fd, {}, options);
}

CsvReader CsvReader::from_text(std::string text, CsvOptions options) { return CsvReader(-1, std::move(text), options); }

// More bytes into the buffer; false at the end of the input.
bool CsvReader::fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[kChunk];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error_ = std::strerror(errno);
    eof_ = true;
    return false;
  }
}

int CsvReader::peek() {
  if (!started_) {
    started_ = true;
    while (buf_.size() - pos_ < 3 && fill()) {
    }
    if (options_.strip_bom && std::string_view(buf_).substr(pos_).starts_with("\xEF\xBB\xBF")) pos_ += 3;
  }
  if (pos_ >= buf_.size() && !fill()) return -1;
  return static_cast<unsigned char>(buf_[pos_]);
}

int CsvReader::get() {
  int c = peek();
  if (c >= 0) ++pos_;
  return c;
}

std::optional<Result<CsvRecord>> CsvReader::read_record() {
  // Empty lines are no records.
  for (int c = peek(); c == '\n' || c == '\r'; c = peek()) {
    get();
    if (c == '\r' && peek() == '\n') get();
    ++line_;
  }
  if (peek() < 0) {
    if (read_error_) return read_failure(line_);
    return std::nullopt;
  }

  CsvRecord record;
  record.line = line_;
  bool unterminated = false, too_wide = false;
  const int delim = static_cast<unsigned char>(options_.delimiter);
  // A line break inside a quoted field still moves the line count on.
  auto count_break = [&](int c) {
    if (c == '\n' || (c == '\r' && peek() != '\n')) ++line_;
  };
  for (;;) {
    std::string field;
    if (peek() == '"') {
      get();
      for (;;) {
        int c = get();
        if (c < 0) {
          unterminated = true;
          break;
        }
        if (c == '"') {
          if (peek() != '"') break;
          get();
        } else {
          count_break(c);
        }
        field.push_back(static_cast<char>(c));
      }
    }
    // Unquoted text, or what follows a closing quote, up to the delimiter or
    // the end of the line.
    for (int c = peek(); c >= 0 && c != delim && c != '\n' && c != '\r'; c = peek())
      field.push_back(static_cast<char>(get()));
    if (record.fields.size() < options_.max_fields) record.fields.push_back(std::move(field));
    else too_wide = true;
    if (peek() == delim) {
      get();
      continue;
    }
    break;
  }
  if (int c = get(); c == '\r' || c == '\n') {  // the line break ending the record
    if (c == '\r' && peek() == '\n') get();
    ++line_;
  }

  // A record cut short by a read failure is not data.
  if (read_error_) return read_failure(record.line);
  if (unterminated) {
    broken_ = true;
    return fail("the quoted field of the record on line " + std::to_string(record.line) + " has no closing quote");
  }
  if (too_wide)
    return fail("the record on line " + std::to_string(record.line) + " has more than " +
                std::to_string(options_.max_fields) + " fields");
  for (const std::string& f : record.fields)
    if (!valid_utf8(f)) return fail("the record on line " + std::to_string(record.line) + " is not valid UTF-8");
  return record;
}

std::unexpected<Error> CsvReader::read_failure(uint64_t line) {
  broken_ = true;
  std::string cause = *std::exchange(read_error_, std::nullopt);
  return fail("the file could not be read from line " + std::to_string(line) + " on: " + cause);
}

Result<std::vector<std::string>> CsvReader::header() {
  if (!header_read_) {
    header_read_ = true;
    auto record = read_record();
    if (!record) header_ = std::vector<std::string>{};
    else if (!*record) header_ = std::unexpected(record->error());
    else header_ = std::move((*record)->fields);
  }
  if (!header_) return fail("the input has no header");
  return *header_;
}

std::optional<Result<CsvRecord>> CsvReader::next() {
  if (!header_read_) (void)header();
  return read_record();
}

void append_csv_field(std::string& out, std::string_view field, char delimiter) {
  const char special[] = {delimiter, '"', '\r', '\n'};
  if (field.find_first_of(std::string_view(special, sizeof special)) == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_csv_record(std::string& out, const std::vector<std::string_view>& fields, char delimiter) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(delimiter);
    append_csv_field(out, fields[i], delimiter);
  }
  out.push_back('\n');
}

}  // namespace vpos
