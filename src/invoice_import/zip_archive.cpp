#include "invoice_import/zip_archive.hpp"

#include <zip.h>

namespace vpos {

namespace {

std::string zip_error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

std::string part_too_big(const std::string& name) { return "the part " + name + " inflates to more than 64 MiB"; }

}  // namespace

ZipArchive::ZipArchive(zip* z) : zip_(z, zip_discard), inflated_(std::make_shared<uint64_t>(0)) {}

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return fail(zip_error_text(&error));
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!z) {
    zip_source_free(source);
    return fail(zip_error_text(&error));
  }
  zip_error_fini(&error);
  return ZipArchive(z);
}

bool ZipArchive::has(const std::string& name) const {
  return zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE) >= 0;
}

Result<std::optional<XmlStream::Source>> ZipArchive::stream(const std::string& name) {
  zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::optional<XmlStream::Source>();
  zip_file_t* raw = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
  if (!raw) return fail("the part " + name + " cannot be opened: " + zip_strerror(zip_.get()));
  std::shared_ptr<zip_file_t> file(raw, zip_fclose);
  auto part_bytes = std::make_shared<uint64_t>(0);
  // The archive stays alive as long as a stream of it does.
  XmlStream::Source source = [archive = zip_, file, part_bytes, total = inflated_, name](
                                 char* buf, size_t size) -> Result<size_t> {
    zip_int64_t n = zip_fread(file.get(), buf, size);
    if (n < 0) return fail("the part " + name + " cannot be inflated: " + zip_file_strerror(file.get()));
    *part_bytes += static_cast<uint64_t>(n);
    *total += static_cast<uint64_t>(n);
    if (*part_bytes > kPartMaxInflatedBytes) return fail(part_too_big(name));
    if (*total > kWorkbookMaxInflatedBytes) return fail("the workbook inflates to more than 256 MiB");
    return static_cast<size_t>(n);
  };
  return std::optional<XmlStream::Source>(std::move(source));
}

Result<std::optional<std::string>> ZipArchive::read(const std::string& name) {
  VPOS_TRY_ASSIGN(auto s, stream(name));
  if (!s) return std::optional<std::string>();
  std::string out;
  char chunk[64 * 1024];
  for (;;) {
    VPOS_TRY_ASSIGN(auto n, (*s)(chunk, sizeof chunk));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace vpos
