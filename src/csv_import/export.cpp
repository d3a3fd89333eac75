// The products CSV export: the live catalogue in the import's format (its
// formula-like texts guarded, see products_csv.hpp), written to a temporary sibling of the target and renamed over it
// once complete, so a failure midway leaves any earlier file of that name whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/csv.hpp"
#include "common/money.hpp"
#include "csv_import/csv_import.hpp"
#include "csv_import/products_csv.hpp"
#include "common/durable_write.hpp"

namespace vpos {

namespace {

// The temporary sibling, removed unless it was renamed into place.
struct PendingFile {
  std::filesystem::path path;
  int fd = -1;
  bool kept = false;
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<int64_t> export_products_csv_file(sqlite3* db, const std::filesystem::path& path,
                                         const CsvSessionCheck& session) {
  auto rows = Stmt::prepare(db,
                            "SELECT p.sku, COALESCE(p.barcode, ''), COALESCE(p.scale_prefix, ''), p.title, "
                            "COALESCE(c.name, ''), p.cost_price, p.selling_price, p.tax_rate_bp, p.stock_qty_milli, "
                            "p.low_stock_threshold, p.unit "
                            "FROM products p LEFT JOIN categories c ON c.id = p.category_id "
                            "WHERE p.deleted_at IS NULL ORDER BY p.title");
  if (!rows) return wrap("Select products", rows.error());
  VPOS_TRY(session());

  PendingFile out;
  auto temp = temporary_sibling(path);
  if (!temp) return wrap("Create CSV", temp.error());
  out.path = *temp;
  // The file is the shop's own document: ordinary permissions (the umask
  // decides), unlike the private files kept beside the database.
  out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out.fd < 0) {
    out.path.clear();
    return fail(std::string("Create CSV: ") + std::strerror(errno));
  }
  // A byte-order mark first: spreadsheets open the file as UTF-8 only with
  // it, and Arabic titles are unreadable otherwise. The import skips it.
  if (auto r = write_all(out.fd, "\xEF\xBB\xBF" + products_csv_header_line()); !r)
    return wrap("Write header", r.error());

  int64_t written = 0;
  std::string pending;  // records not yet written, flushed in large writes
  for (;;) {
    auto row = rows->step();
    if (!row) return wrap("Select products", row.error());
    if (!*row) break;
    VPOS_TRY(session());
    const std::string sku = formula_guarded(rows->text(0)), barcode = formula_guarded(rows->text(1)),
                      prefix = formula_guarded(rows->text(2)), title = formula_guarded(rows->text(3)),
                      category = formula_guarded(rows->text(4)), unit = rows->text(10);
    const std::string cost = format_minor_units(rows->int64(5)), selling = format_minor_units(rows->int64(6)),
                      tax = std::to_string(rows->int64(7)), stock = format_quantity_milli(rows->int64(8)),
                      threshold = std::to_string(rows->int64(9));
    append_csv_record(pending, {sku, barcode, prefix, title, category, cost, selling, tax, stock, threshold, unit});
    ++written;
    if (pending.size() >= 64 * 1024) {
      if (auto r = write_all(out.fd, pending); !r) return wrap("Write row", r.error());
      pending.clear();
    }
  }
  if (auto r = write_all(out.fd, pending); !r) return wrap("Write row", r.error());

  if (::fsync(out.fd) != 0) return fail(std::string("Flush CSV: ") + std::strerror(errno));
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return fail(std::string("Flush CSV: ") + std::strerror(errno));
  if (::rename(out.path.c_str(), path.c_str()) != 0) return fail(std::string("Flush CSV: ") + std::strerror(errno));
  out.kept = true;
  (void)sync_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  return written;
}

}  // namespace vpos
