/*
 * Turns the JSON rows of the two reports into typed structs, stopping at the first value that does
 * not fit. A public function hands the list and a row decoder to decode_all, which calls the
 * decoder on each element; the decoder makes a RowReader for that one row and asks it for the
 * fields in turn. The reader counts these requests, and for an array row that count is the
 * position it reads, so the order of the READ lines is part of the input format. The first error
 * travels back unchanged and the rows decoded so far are dropped.
 */
#include "xlsx_export/export_rows.hpp"

#include <limits>
#include <string_view>

namespace vpos {

namespace {

using json = nlohmann::json;

// One row's fields in field order, from an object (by key) or an array (by position).
class RowReader {
 public:
  RowReader(const json& row, size_t index) : row_(row), index_(index) {}

  Result<int64_t> integer(std::string_view key) {
    VPOS_TRY_ASSIGN(auto v, next(key, false));
    const json& value = *v;
    // The unsigned test first: nlohmann counts unsigned numbers as integers too.
    if (value.is_number_unsigned()) {
      // The bound keeps the cast from wrapping: 9223372036854775807 passes, while
      // 9223372036854775808 would otherwise turn into a negative amount.
      if (value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(value.get<uint64_t>());
      return fault(key, "is out of range");
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    // A number written 5.0 is a float to the parser and is refused just like 5.5; the second
    // wording covers text, booleans and null.
    return fault(key, value.is_number_float() ? "must be a whole number" : "must be an integer");
  }

  Result<std::string> text(std::string_view key) {
    VPOS_TRY_ASSIGN(auto v, next(key, false));
    if (!v->is_string()) return fault(key, "must be text");
    return v->get<std::string>();
  }

  // Absent, null or text.
  Result<std::optional<std::string>> optional_text(std::string_view key) {
    VPOS_TRY_ASSIGN(auto v, next(key, true));
    // An absent field and an explicit null both come out as an empty optional, so the caller
    // cannot tell them apart.
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return fault(key, "must be text or null");
    return std::optional<std::string>(v->get<std::string>());
  }

  // Asked before the first field, so that a row such as 7 is reported as a wrong shape and not as
  // a missing key.
  Result<void> shape() const {
    if (row_.is_object() || row_.is_array()) return {};
    return fail(prefix() + "must be an object or an array");
  }

 private:
  // The value of the next field, or nullptr when an optional one is absent.
  Result<const json*> next(std::string_view key, bool optional) {
    // Counts up for object rows and absent optional fields too, so it stays equal to the field's
    // place in the decoder.
    size_t position = position_++;
    if (row_.is_array()) {
      if (position < row_.size()) return &row_[position];
    } else if (auto it = row_.find(key); it != row_.end()) {
      return &*it;
    }
    if (optional) return static_cast<const json*>(nullptr);
    return fail(prefix() + "missing " + std::string(key));
  }

  std::unexpected<Error> fault(std::string_view key, std::string_view what) const {
    return fail(prefix() + std::string(key) + " " + std::string(what));
  }

  std::string prefix() const { return "row " + std::to_string(index_ + 1) + ": "; }

  const json& row_;
  size_t index_;
  size_t position_ = 0;
};

// Leaves the enclosing decoder with the first error, so it fits only in functions that return a
// Result.
#define READ(target, call)                             \
  do {                                                 \
    auto read_ = (call);                               \
    if (!read_) return std::unexpected(read_.error()); \
    target = std::move(*read_);                        \
  } while (0)

Result<DetailedSaleExportRow> sale_row(const json& row, size_t index) {
  RowReader r(row, index);
  VPOS_TRY(r.shape());
  DetailedSaleExportRow out;
  READ(out.receipt_no, r.integer("receipt_no"));
  READ(out.created_at, r.text("created_at"));
  READ(out.cashier_name, r.text("cashier_name"));
  READ(out.customer_name, r.text("customer_name"));
  READ(out.subtotal, r.integer("subtotal"));
  READ(out.discount_total, r.integer("discount_total"));
  READ(out.tax_total, r.integer("tax_total"));
  READ(out.cogs, r.integer("cogs"));
  READ(out.net_profit, r.integer("net_profit"));
  READ(out.total, r.integer("total"));
  READ(out.status, r.text("status"));
  return out;
}

Result<PurchaseExportRow> purchase_row(const json& row, size_t index) {
  RowReader r(row, index);
  VPOS_TRY(r.shape());
  PurchaseExportRow out;
  READ(out.purchase_no, r.integer("purchase_no"));
  READ(out.created_at, r.text("created_at"));
  READ(out.supplier_name, r.text("supplier_name"));
  READ(out.employee_name, r.text("employee_name"));
  READ(out.product_title, r.text("product_title"));
  READ(out.qty_milli, r.integer("qty_milli"));
  READ(out.unit, r.text("unit"));
  READ(out.unit_cost, r.integer("unit_cost"));
  READ(out.line_total, r.integer("line_total"));
  READ(out.returned_qty_milli, r.integer("returned_qty_milli"));
  READ(out.returned_total, r.integer("returned_total"));
  READ(out.paid_total, r.integer("paid_total"));
  READ(out.balance_due, r.integer("balance_due"));
  READ(out.status, r.text("status"));
  READ(out.payment_status, r.text("payment_status"));
  // When these two are unknown an array row must still hold null at positions 15 and 16, because
  // void_reason is required and is read from position 17.
  READ(out.due_at, r.optional_text("due_at"));
  READ(out.supplier_reference, r.optional_text("supplier_reference"));
  READ(out.void_reason, r.text("void_reason"));
  return out;
}

#undef READ

template <class Row, class Decode>
Result<std::vector<Row>> decode_all(const json& rows, Decode decode) {
  if (!rows.is_array()) return fail("rows must be an array");
  std::vector<Row> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    VPOS_TRY_ASSIGN(auto row, decode(rows[i], i));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Result<std::vector<DetailedSaleExportRow>> decode_sale_export_rows(const json& rows) {
  return decode_all<DetailedSaleExportRow>(rows, sale_row);
}

Result<std::vector<PurchaseExportRow>> decode_purchase_export_rows(const json& rows) {
  return decode_all<PurchaseExportRow>(rows, purchase_row);
}

}  // namespace vpos
