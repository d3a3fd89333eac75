// The rows of the sales and purchases reports as the page sends them, and
// their strict decoding. A row is an object with the keys of the report (extra
// keys ignored) or an array of its values in field order. Integers are signed
// 64-bit and must be written as integers: a fractional number, a missing key,
// a value of another type or a number out of range refuses the whole list,
// naming the row and the field, before any file is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace vpos {

struct DetailedSaleExportRow {
  int64_t receipt_no = 0;
  std::string created_at;
  std::string cashier_name;
  std::string customer_name;
  int64_t subtotal = 0;
  int64_t discount_total = 0;
  int64_t tax_total = 0;
  int64_t cogs = 0;
  int64_t net_profit = 0;
  int64_t total = 0;
  std::string status;
};

struct PurchaseExportRow {
  int64_t purchase_no = 0;
  std::string created_at;
  std::string supplier_name;
  std::string employee_name;
  std::string product_title;
  int64_t qty_milli = 0;
  std::string unit;
  int64_t unit_cost = 0;
  int64_t line_total = 0;
  int64_t returned_qty_milli = 0;
  int64_t returned_total = 0;
  int64_t paid_total = 0;
  int64_t balance_due = 0;
  std::string status;
  std::string payment_status;
  std::optional<std::string> due_at;
  std::optional<std::string> supplier_reference;
  std::string void_reason;
};

// The whole array decoded, or the first fault as "row N: …" (N from 1).
Result<std::vector<DetailedSaleExportRow>> decode_sale_export_rows(const nlohmann::json& rows);
Result<std::vector<PurchaseExportRow>> decode_purchase_export_rows(const nlohmann::json& rows);

}  // namespace vpos
