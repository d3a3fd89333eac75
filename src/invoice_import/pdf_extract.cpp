// PDF text through poppler-cpp, run only inside vorthane-pdf-text (see
// pdf_text.cpp for why). Each page's text is taken in its physical
// layout, so a table row of an invoice stays on one line as the review step
// expects; pages follow each other separated by a line break.
//
// Poppler marks right-to-left runs with the embedding controls U+202A to
// U+202C; they are no part of the document's text and are dropped. Its own
// diagnostics go nowhere: a damaged file shows as the failure text.
#include <limits>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "invoice_import/invoice_import.hpp"
#include "invoice_import/pdf_text.hpp"

namespace vpos {

namespace {

void quiet(const std::string&, void*) {}

void strip_embedding_marks(std::string& s) {
  // U+202A..U+202C are E2 80 AA..AC in UTF-8.
  size_t out = 0;
  for (size_t i = 0; i < s.size();) {
    if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xAA' || s[i + 2] == '\xAB' || s[i + 2] == '\xAC')) {
      i += 3;
      continue;
    }
    s[out++] = s[i++];
  }
  s.resize(out);
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<std::string> extract_pdf_text(std::string_view bytes) {
  static std::once_flag silenced;
  std::call_once(silenced, [] { poppler::set_debug_error_function(quiet, nullptr); });
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return fail("Extract invoice PDF text: the file is too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail("Extract invoice PDF text: the file is not a readable PDF, or it needs a password");
  if (doc->is_locked()) return fail("Extract invoice PDF text: the PDF needs a password to open");
  std::string text;
  size_t chars = 0;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) return fail("Extract invoice PDF text: page " + std::to_string(i + 1) + " cannot be read");
    poppler::byte_array utf8 = page->text(page->page_rect(), poppler::page::physical_layout).to_utf8();
    std::string part(utf8.begin(), utf8.end());
    strip_embedding_marks(part);
    if (i > 0 && !text.empty() && !text.ends_with('\n')) {
      text += '\n';
      ++chars;
    }
    chars += scalar_count(part);
    text += part;
    // Past the limit already: no need to read the remaining pages.
    if (chars > kInvoiceMaxTextChars) return fail("Invoice text is too long");
  }
  return text;
}

}  // namespace vpos
