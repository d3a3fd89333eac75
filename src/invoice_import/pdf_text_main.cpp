// vorthane-pdf-text: reads a PDF from standard input (at most the invoice
// size limit) and writes its text to standard output, exit status 0; on a
// failure it writes the failure's text to standard error and exits with
// kPdfHelperFailed. Its limits (pdf_text.hpp) are set first, before any
// byte of the file is read; then the file's streams must inflate within
// their budget (pdf_budget.hpp) before the library reads it. A limit met
// ends it by a signal or, for memory the library asked for in C++, by the
// memory failure's text.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "invoice_import/invoice_import.hpp"
#include "invoice_import/pdf_budget.hpp"
#include "invoice_import/pdf_text.hpp"

namespace {

bool limit(int resource, rlim_t soft, rlim_t hard) {
  const struct rlimit l { soft, hard };
  return ::setrlimit(resource, &l) == 0;
}

int failed(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  return vpos::kPdfHelperFailed;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  if (!limit(RLIMIT_AS, vpos::kPdfMaxAddressSpace, vpos::kPdfMaxAddressSpace) ||
      !limit(RLIMIT_CPU, vpos::kPdfMaxCpuSeconds, vpos::kPdfMaxCpuSeconds + 1) || !limit(RLIMIT_CORE, 0, 0))
    return failed("Extract invoice PDF text: the PDF reader cannot limit itself");
  // Nothing of the program that started it is of use here.
  ::close_range(3, ~0u, 0);
  try {
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("Extract invoice PDF text: the file cannot be read");
      if (n == 0) break;
      if (bytes.size() + static_cast<size_t>(n) > vpos::kInvoiceMaxFileBytes)
        return failed("Invoice file must be no larger than 20 MB");
      bytes.append(chunk, static_cast<size_t>(n));
    }
    if (auto within = vpos::check_pdf_inflation(bytes); !within) return failed(within.error().message);
    auto text = vpos::extract_pdf_text(bytes);
    if (!text) return failed(text.error().message);
    return write_all(1, *text) ? 0 : failed("Extract invoice PDF text: the text cannot be handed back");
  } catch (const std::bad_alloc&) {
    return failed(vpos::kPdfTooMuchMemory);
  } catch (const std::exception& e) {
    return failed(std::string("Extract invoice PDF text: ") + e.what());
  }
}
