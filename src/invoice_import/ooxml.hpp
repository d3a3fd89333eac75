// The two ZIP workbook formats, over one archive each (zip_workbook.cpp
// chooses between them).
#pragma once

#include <string>

#include "common/error.hpp"
#include "invoice_import/readers.hpp"
#include "invoice_import/xml_stream.hpp"
#include "invoice_import/zip_archive.hpp"

namespace vpos {

Result<InvoiceRows> read_xlsx(ZipArchive& zip);
Result<InvoiceRows> read_ods(ZipArchive& zip);

// The text of a rich-text element just started (<si> of the shared strings,
// <is> of an inline string): its <t> runs joined, phonetic guides left out.
Result<void> ooxml_rich_text(XmlStream& x, std::string& out);

}  // namespace vpos
