// The file reader: metadata and type checks, then one format's reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/ascii.hpp"
#include "common/page_path.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "invoice_import/invoice_import.hpp"
#include "invoice_import/pdf_text.hpp"
#include "invoice_import/readers.hpp"

namespace vpos {

namespace {

constexpr const char* kTooLarge = "Invoice file must be no larger than 20 MB";

bool acceptable(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kInvoiceMaxFileBytes;
}

// The file name's extension as written: the text after its last dot, none
// when the only dot starts the name, or when it is not valid UTF-8.
std::string extension_of(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  return std::string(ext);
}

// The whole file, at most the size limit: a file that grew since it was
// checked is refused as too large rather than read in part.
Result<std::string> read_all(int fd) {
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("Open invoice: ") + std::strerror(errno));
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<size_t>(n) > kInvoiceMaxFileBytes) return fail(kTooLarge);
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

Result<InvoiceDocument> read_csv_file(const std::string& opened) {
  auto reader = CsvReader::open(opened, {.has_header = false});
  if (!reader) return wrap("Read invoice CSV", reader.error());
  VPOS_TRY_ASSIGN(auto rows, read_invoice_csv(*reader));
  return InvoiceDocument{"csv", std::move(rows), {}};
}

}  // namespace

Result<InvoiceDocument> read_invoice_file(std::string_view path, const std::filesystem::path& protected_dir) {
  // A relative name would resolve against the working directory, which is
  // the data directory: it is refused before anything is looked at.
  if (auto r = check_page_path_text(path); !r) return wrap("Open invoice", r.error());
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(std::string("Open invoice: ") + std::strerror(errno));
  if (!acceptable(st)) return fail(kTooLarge);

  const std::string written = extension_of(path);
  const std::string ext = ascii_lower(written);
  if (ext != "csv" && ext != "xlsx" && ext != "xls" && ext != "ods" && ext != "pdf")
    return fail("Unsupported invoice file type");

  auto fd = open_page_file_for_reading(path, protected_dir);
  if (!fd) return wrap("Open invoice", fd.error());
  // What was opened is checked again: the name may have been pointed at
  // something else since the first look.
  if (::fstat(fd->get(), &st) != 0) return fail(std::string("Open invoice: ") + std::strerror(errno));
  if (!acceptable(st)) return fail(kTooLarge);
  const std::string opened = "/proc/self/fd/" + std::to_string(fd->get());

  if (ext == "csv") return read_csv_file(opened);

  if (ext == "pdf") {
    // Read by a process of its own, under limits of memory and time.
    VPOS_TRY_ASSIGN(auto text, read_pdf_text(fd->get()));
    return InvoiceDocument{"pdf", {}, std::move(text)};
  }

  VPOS_TRY_ASSIGN(auto bytes, read_all(fd->get()));
  std::optional<WorkbookFormat> format;
  if (written == ext) {
    format = ext == "xls" ? WorkbookFormat::Xls : ext == "xlsx" ? WorkbookFormat::Xlsx : WorkbookFormat::Ods;
  } else {
    // An extension not in lower case (XLSX, Ods): the content decides, XLS,
    // XLSX, XLSB and ODS in that order.
    format = detect_workbook_format(bytes);
    if (!format) return fail("Read invoice workbook: the workbook's format cannot be detected");
  }
  VPOS_TRY_ASSIGN(auto rows,
                  *format == WorkbookFormat::Xls ? read_xls_workbook(bytes) : read_zip_workbook(bytes, *format));
  return InvoiceDocument{ext, std::move(rows), {}};
}

nlohmann::ordered_json invoice_document_json(InvoiceDocument document) {
  using Json = nlohmann::ordered_json;
  // The cell texts are moved into the document, never copied.
  Json rows = Json::array();
  auto& row_list = rows.get_ref<Json::array_t&>();
  row_list.reserve(document.rows.size());
  for (auto& row : document.rows) {
    auto& cells = row_list.emplace_back(Json::array()).get_ref<Json::array_t&>();
    cells.reserve(row.size());
    for (std::string& cell : row) cells.emplace_back(std::move(cell));
  }
  Json out = Json::object();
  // Room for the three keys first: growing the object copies its members
  // (a key is const, so its pair cannot move), rows and all.
  out.get_ref<Json::object_t&>().reserve(3);
  out["format"] = std::move(document.format);
  out["rows"] = std::move(rows);
  out["text"] = std::move(document.text);
  return out;
}

Result<nlohmann::ordered_json> preview_invoice_file(std::string_view path, const std::filesystem::path& protected_dir) {
  try {
    VPOS_TRY_ASSIGN(auto document, read_invoice_file(path, protected_dir));
    return invoice_document_json(std::move(document));
  } catch (const std::bad_alloc&) {
    return fail("Invoice preview failed: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("Invoice preview failed: ") + e.what());
  }
}

}  // namespace vpos
