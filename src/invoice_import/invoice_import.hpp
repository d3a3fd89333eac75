// Supplier invoice files read for the receive-stock screen: the native
// command preview_invoice_file and the reader behind it.
//
// The reader only extracts content. A CSV file or a workbook (XLSX, XLS,
// ODS) comes back as rows of cell texts, every sheet's used range one after
// the other; a PDF comes back as its plain text. Interpreting columns,
// matching products and everything else is the review step's job in the UI.
//
// Limits, fixed here: the file is at most 20 MiB (refused before it is
// opened), a document holds at most 500 rows (reading stops at the 501st),
// and a PDF's text at most 120,000 characters. A workbook's compressed parts
// are read as they inflate and never past 64 MiB each or 256 MiB together,
// so a small file that inflates to gigabytes fails instead of filling the
// memory.
//
// Every failure is one English sentence with the step's fixed prefix ("Read
// invoice sheet: ", ...); no partial document is ever returned and nothing is
// written. The reader keeps no state, takes no lock and opens no database:
// any number of previews may run at once, each on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace vpos {

inline constexpr std::uint64_t kInvoiceMaxFileBytes = 20'971'520;
inline constexpr std::size_t kInvoiceMaxRows = 500;
inline constexpr std::size_t kInvoiceMaxTextChars = 120'000;

struct InvoiceDocument {
  std::string format;                          // "csv", "xlsx", "xls", "ods" or "pdf"
  std::vector<std::vector<std::string>> rows;  // empty for a PDF
  std::string text;                            // a PDF's text; empty otherwise
};

// The document as the page receives it: format, rows, text, in that order.
nlohmann::ordered_json invoice_document_json(InvoiceDocument document);

// Reads the invoice file the page named. The path is checked as every page
// path is (common/page_path.hpp): absolute, and nothing inside
// protected_dir, the application data directory.
Result<InvoiceDocument> read_invoice_file(std::string_view path, const std::filesystem::path& protected_dir);

// The command: read_invoice_file, with a failure of the reading task itself
// (an exception, memory exhausted) reported as "Invoice preview failed: "
// and its cause.
Result<nlohmann::ordered_json> preview_invoice_file(std::string_view path, const std::filesystem::path& protected_dir);

}  // namespace vpos
