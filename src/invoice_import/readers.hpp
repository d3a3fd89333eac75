// The invoice reader's formats, each behind one function, for the file
// reader (invoice_file.cpp), the tests and the fuzz targets. Failures carry
// their final text, fixed prefix included ("Read invoice workbook: ",
// "Read invoice sheet: ", "Invoice has more than 500 rows", ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/csv.hpp"
#include "common/error.hpp"

namespace vpos {

using InvoiceRows = std::vector<std::vector<std::string>>;

// Every record of the reader (made without a header row), in order.
Result<InvoiceRows> read_invoice_csv(CsvReader& reader);

enum class WorkbookFormat { Xls, Xlsx, Xlsb, Ods };

// What the bytes of a workbook are, by their content: an OLE2 compound file
// is XLS; a ZIP archive is XLSX, XLSB or ODS by the parts it holds.
std::optional<WorkbookFormat> detect_workbook_format(std::string_view bytes);

// An XLSX, XLSB or ODS workbook held in memory.
Result<InvoiceRows> read_zip_workbook(std::string_view bytes, WorkbookFormat format);

// An XLS workbook held in memory.
Result<InvoiceRows> read_xls_workbook(std::string_view bytes);

// A number cell's text: whole numbers as digits, others in the shortest
// decimal form that reads back as the same double, never with an exponent.
std::string number_text(double value);
// The text of a number stored as decimal text (an XLSX value, an ODS
// office:value): number_text of the double it reads as; nullopt when it is
// no finite number as a whole. Most stored decimals already are that text
// and are taken as they stand.
std::optional<std::string> decimal_number_text(std::string_view text);

}  // namespace vpos
