// CSV invoices through the program's one CSV reader (common/csv.hpp), made
// without a header row: a supplier's header line is a row like the others,
// records keep their own lengths and every field is kept as written.
#include "invoice_import/invoice_import.hpp"
#include "invoice_import/readers.hpp"

namespace vpos {

Result<InvoiceRows> read_invoice_csv(CsvReader& reader) {
  InvoiceRows rows;
  while (auto record = reader.next()) {
    if (rows.size() >= kInvoiceMaxRows) return fail("Invoice has more than 500 rows");
    if (!*record) return wrap("Read invoice CSV row", record->error());
    rows.push_back(std::move((*record)->fields));
  }
  return rows;
}

}  // namespace vpos
