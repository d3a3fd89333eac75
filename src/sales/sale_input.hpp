// The records that cross into the sale writer and come back out of it.
//
// A CommitSaleInput carries the whole cart as the cashier saw it, totals
// included; the writer recomputes every figure (checkout.hpp) and refuses a
// cart whose stated figures differ. Decoding checks only shape and types.
//
// Each record is accepted as a JSON object (camelCase keys, matched exactly,
// unknown keys ignored, a repeated known key refused) or as a positional array
// in field order. Failure texts are the JSON reader's standard ones, which
// callers and the UI match on:
//   missing field `saleId`
//   duplicate field `saleId`
//   invalid length 10, expected struct SaleLineInput with 11 elements
//   invalid length 9, expected fewer elements in array
//   invalid type: string "5", expected i64
//   invalid type: null, expected a boolean
//   invalid value: integer `9223372036854775808`, expected i64
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/canonical_json.hpp"
#include "common/error.hpp"

namespace vpos {

struct SaleLineInput {
  std::optional<std::string> product_id;
  std::string title_snapshot;
  int64_t qty_milli = 0;
  int64_t unit_price = 0;
  bool price_override = false;  // read by the store's catalogue re-check only
  int64_t unit_cost = 0;
  int64_t line_discount = 0;
  int64_t tax_rate_bp = 0;
  int64_t tax_amount = 0;
  int64_t line_total = 0;
  bool is_weight_line = false;
};

struct PaymentInput {
  std::string method;  // "cash", "card", "wallet" or "credit"
  int64_t amount = 0;
  std::optional<int64_t> tendered;
  std::optional<std::string> reference;
};

struct SaleTotals {
  int64_t subtotal = 0;
  int64_t discount_total = 0;
  int64_t tax_total = 0;
  int64_t total = 0;
};

struct CommitSaleInput {
  std::string sale_id;  // also the checkout attempt key
  std::string shift_id;
  std::string employee_id;
  std::optional<std::string> customer_id;
  std::vector<SaleLineInput> lines;
  SaleTotals totals;
  std::vector<PaymentInput> payments;
  bool print_receipt = false;
};

struct CommitSaleResult {
  std::string sale_id;
  int64_t receipt_no = 0;
  int64_t change_given = 0;
};

// From an already parsed value (the command dispatcher's arguments). A parsed
// value cannot hold a repeated key, so the dispatcher must parse strictly.
Result<CommitSaleInput> decode_commit_sale_input(const json& value);

// From JSON text (the store's host function). Reads the text itself, so a
// repeated key inside any record is refused as "duplicate field `key`".
// Malformed JSON fails with the reader's syntax message and its position.
Result<CommitSaleInput> decode_commit_sale_input_text(std::string_view text);

// {"saleId":…,"receiptNo":…,"changeGiven":…}, keys in that order.
nlohmann::ordered_json commit_sale_result_json(const CommitSaleResult& result);

}  // namespace vpos
