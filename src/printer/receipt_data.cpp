/*
 * Decodes the JSON text of a receipt into ReceiptData, checking the type of each key it looks up
 * and the range of the integers. Control runs from the document through list and object decoders
 * down to the scalar checks, and the path grows on the way so that an error can name its value.
 * The first error ends the decoding, so a caller gets a complete record or one message. Readers
 * and helper pointers refer into the parsed document, while the result owns copies.
 */
#include "printer/receipt_data.hpp"

#include <array>
#include <limits>

#include "common/base64.hpp"
#include "common/canonical_json.hpp"

namespace vpos {

// Used as a whole when the document has no "labels" key; it does not fill gaps in a set that was
// given.
ReceiptLabels default_receipt_labels() {
  return ReceiptLabels{
      .receipt = "Receipt",
      .cashier = "Cashier",
      .tax_id = "Tax ID",
      .item = "Item",
      .amount = "EGP",
      .quantity = "Qty",
      .subtotal = "Subtotal",
      .discount = "Discount",
      .tax = "Tax",
      .total = "TOTAL",
      .change = "Change",
  };
}

namespace {

// Reads fields of one JSON object and reports the first problem with the
// path of the offending value ("items[2].title"), so the message says where
// in the document the fault is.
class Reader {
 public:
  Reader(const json& object, std::string path) : obj_(object), path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The document itself has an empty path, so its keys get no leading dot: "cashier" at the top,
  // "labels.cashier" one level down.
  std::string child_path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  // The value under key, or nullptr when absent.
  const json* find(std::string_view key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }

  // A key that holds null counts as present here; the type check that follows in the callers
  // refuses it.
  Result<const json*> required(std::string_view key) const {
    const json* v = find(key);
    if (!v) {
      std::string m = "missing key `" + std::string(key) + "`";
      if (!path_.empty()) m += " in " + path_;
      return fail(m);
    }
    return v;
  }

 private:
  // Borrowed, so the JSON object must outlive the Reader.
  const json& obj_;
  std::string path_;
};

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a fractional number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    default: return "an unsupported value";
  }
}

// Returning std::unexpected lets one helper serve functions with different Result types.
std::unexpected<Error> wrong_type(const std::string& path, const json& v, std::string_view expected) {
  return fail(path + ": expected " + std::string(expected) + ", found " + type_name(v));
}

Result<std::string> as_text(const json& v, const std::string& path) {
  if (!v.is_string()) return wrong_type(path, v, "text");
  return v.get<std::string>();
}

Result<bool> as_bool(const json& v, const std::string& path) {
  if (!v.is_boolean()) return wrong_type(path, v, "a boolean");
  return v.get<bool>();
}

// The parser stores non-negative integers as unsigned, and is_number_integer() is true for both
// kinds, hence the explicit exclusion. The limit check stops a wrap to a negative number:
// 9223372036854775807 passes, one more is refused.
Result<int64_t> as_i64(const json& v, const std::string& path) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(path + ": " + std::to_string(u) + " is out of range for a signed 64-bit integer");
    return static_cast<int64_t>(u);
  }
  return wrong_type(path, v, "an integer");
}

Result<uint64_t> as_unsigned(const json& v, const std::string& path, uint64_t max, std::string_view range_name) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return fail(path + ": " + std::to_string(u) + " is out of range for " + std::string(range_name));
    return u;
  }
  // Parsed integers that reach this branch are negative, so -1 is reported as out of range and not
  // as a wrong type.
  if (v.is_number_integer()) {
    return fail(path + ": " + std::to_string(v.get<int64_t>()) + " is out of range for " + std::string(range_name));
  }
  return wrong_type(path, v, std::string(range_name));
}

Result<std::string> req_text(const Reader& r, std::string_view key) {
  VPOS_TRY_ASSIGN(auto v, r.required(key));
  return as_text(*v, r.child_path(key));
}

Result<int64_t> req_i64(const Reader& r, std::string_view key) {
  VPOS_TRY_ASSIGN(auto v, r.required(key));
  return as_i64(*v, r.child_path(key));
}

// Absent means `fallback`; null is refused, since these keys are not optional.
Result<std::string> text_or(const Reader& r, std::string_view key, std::string fallback) {
  const json* v = r.find(key);
  if (!v) return fallback;
  return as_text(*v, r.child_path(key));
}

// Absent and null both give an empty optional, while an empty string stays a value.
Result<std::optional<std::string>> opt_text(const Reader& r, std::string_view key) {
  const json* v = r.find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  VPOS_TRY_ASSIGN(auto t, as_text(*v, r.child_path(key)));
  return std::optional<std::string>(std::move(t));
}

// The pointer leads into the caller's document and is valid only as long as that document is;
// as_list does the same.
Result<const json*> as_object(const json& v, const std::string& path) {
  if (!v.is_object()) return wrong_type(path, v, "an object");
  return &v;
}

Result<const json*> as_list(const json& v, const std::string& path) {
  if (!v.is_array()) return wrong_type(path, v, "a list");
  return &v;
}

Result<ReceiptLogo> decode_logo(const json& v, const std::string& path) {
  const json* o;
  VPOS_TRY_ASSIGN(o, as_object(v, path));
  Reader r(*o, path);
  ReceiptLogo logo;
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  // Each key is paired with its destination so that both dimensions go through the same check.
  // Zero passes here.
  for (auto [key, field] : {std::pair<std::string_view, uint32_t*>{"width", &logo.width}, {"height", &logo.height}}) {
    const json* f;
    VPOS_TRY_ASSIGN(f, r.required(key));
    uint64_t n;
    VPOS_TRY_ASSIGN(n, as_unsigned(*f, r.child_path(key), kU32, "an unsigned 32-bit integer"));
    *field = static_cast<uint32_t>(n);
  }
  // Only the type is checked; the text is stored as it came.
  VPOS_TRY_ASSIGN(logo.data_base64, req_text(r, "data_base64"));
  return logo;
}

Result<ReceiptLabels> decode_labels(const json& v, const std::string& path) {
  const json* o;
  VPOS_TRY_ASSIGN(o, as_object(v, path));
  Reader r(*o, path);
  ReceiptLabels l;
  // Each of these labels is required, so a set with ten of them is refused, naming the missing
  // key.
  const std::array<std::pair<std::string_view, std::string*>, 11> fields{{
      {"receipt", &l.receipt},
      {"cashier", &l.cashier},
      {"tax_id", &l.tax_id},
      {"item", &l.item},
      {"amount", &l.amount},
      {"quantity", &l.quantity},
      {"subtotal", &l.subtotal},
      {"discount", &l.discount},
      {"tax", &l.tax},
      {"total", &l.total},
      {"change", &l.change},
  }};
  for (auto& [key, field] : fields) {
    VPOS_TRY_ASSIGN(*field, req_text(r, key));
  }
  return l;
}

// The element decoder gets the value and its indexed path, such as "text_rasters[1]". One bad
// element refuses the whole list; an empty list gives an empty vector.
template <class T, class F>
Result<std::vector<T>> decode_list(const json& v, const std::string& path, F&& element) {
  const json* a;
  VPOS_TRY_ASSIGN(a, as_list(v, path));
  std::vector<T> out;
  out.reserve(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    T t;
    VPOS_TRY_ASSIGN(t, element((*a)[i], path + "[" + std::to_string(i) + "]"));
    out.push_back(std::move(t));
  }
  return out;
}

Result<ReceiptItem> decode_item(const json& v, const std::string& path) {
  const json* o;
  VPOS_TRY_ASSIGN(o, as_object(v, path));
  Reader r(*o, path);
  ReceiptItem it;
  VPOS_TRY_ASSIGN(it.title, req_text(r, "title"));
  VPOS_TRY_ASSIGN(it.qty_text, text_or(r, "qty_text", ""));
  // Negative amounts pass, but 1250.0 does not: a number written with a decimal point parses as
  // fractional.
  VPOS_TRY_ASSIGN(it.line_total_minor, req_i64(r, "line_total_minor"));
  return it;
}

Result<ReceiptPayment> decode_payment(const json& v, const std::string& path) {
  const json* o;
  VPOS_TRY_ASSIGN(o, as_object(v, path));
  Reader r(*o, path);
  ReceiptPayment p;
  VPOS_TRY_ASSIGN(p.method_text, req_text(r, "method_text"));
  VPOS_TRY_ASSIGN(p.amount_minor, req_i64(r, "amount_minor"));
  return p;
}

}  // namespace

Result<ReceiptData> decode_receipt_data(std::string_view json_text) {
  json doc;
  VPOS_TRY_ASSIGN(doc, parse_json_strict(json_text));
  // Checked before the Reader is built. There is no path to name at this level, so the message has
  // its own wording.
  if (!doc.is_object()) return fail("expected the receipt to be an object, found " + std::string(type_name(doc)));
  Reader r(doc, "");
  ReceiptData d;

  VPOS_TRY_ASSIGN(d.store_name, req_text(r, "store_name"));
  if (const json* v = r.find("store_logo"); v && !v->is_null()) {
    VPOS_TRY_ASSIGN(d.store_logo, decode_logo(*v, "store_logo"));
  }
  // Unlike the logo, a null here does not count as absent: decode_labels refuses it.
  if (const json* v = r.find("labels")) {
    VPOS_TRY_ASSIGN(d.labels, decode_labels(*v, "labels"));
  } else {
    d.labels = default_receipt_labels();
  }
  // Null leaves the optional unset, while an empty list sets it to an empty vector.
  // receipt_print_bytes treats the two differently, as only a set list is compared with the plan.
  if (const json* v = r.find("text_rasters"); v && !v->is_null()) {
    VPOS_TRY_ASSIGN(d.text_rasters, decode_list<ReceiptLogo>(*v, "text_rasters", decode_logo));
  }
  // A missing key leaves the value ReceiptData starts with, and null is refused. The same holds
  // for change_minor, paper_mm and rtl below.
  if (const json* v = r.find("show_payment_details")) {
    VPOS_TRY_ASSIGN(d.show_payment_details, as_bool(*v, "show_payment_details"));
  }
  VPOS_TRY_ASSIGN(d.store_address, opt_text(r, "store_address"));
  VPOS_TRY_ASSIGN(d.tax_id, opt_text(r, "tax_id"));
  VPOS_TRY_ASSIGN(d.receipt_no, req_i64(r, "receipt_no"));
  VPOS_TRY_ASSIGN(d.report_title, opt_text(r, "report_title"));
  VPOS_TRY_ASSIGN(d.cashier, req_text(r, "cashier"));
  VPOS_TRY_ASSIGN(d.created_at, text_or(r, "created_at", ""));
  {
    const json* v;
    // The key must be there, but the list may be empty.
    VPOS_TRY_ASSIGN(v, r.required("items"));
    VPOS_TRY_ASSIGN(d.items, decode_list<ReceiptItem>(*v, "items", decode_item));
  }
  // The figures are carried as given; none is worked out from the items or payments here.
  VPOS_TRY_ASSIGN(d.subtotal_minor, req_i64(r, "subtotal_minor"));
  VPOS_TRY_ASSIGN(d.discount_minor, req_i64(r, "discount_minor"));
  VPOS_TRY_ASSIGN(d.tax_minor, req_i64(r, "tax_minor"));
  VPOS_TRY_ASSIGN(d.total_minor, req_i64(r, "total_minor"));
  {
    const json* v;
    VPOS_TRY_ASSIGN(v, r.required("payments"));
    VPOS_TRY_ASSIGN(d.payments, decode_list<ReceiptPayment>(*v, "payments", decode_payment));
  }
  if (const json* v = r.find("change_minor")) {
    VPOS_TRY_ASSIGN(d.change_minor, as_i64(*v, "change_minor"));
  }
  VPOS_TRY_ASSIGN(d.footer_note, opt_text(r, "footer_note"));
  if (const json* v = r.find("paper_mm")) {
    uint64_t n;
    // The limit must be checked before the narrowing cast, which would turn 65536 into 0.
    VPOS_TRY_ASSIGN(n, as_unsigned(*v, "paper_mm", 65535, "an unsigned 16-bit integer"));
    d.paper_mm = static_cast<uint16_t>(n);
  }
  if (const json* v = r.find("codepage"); v && !v->is_null()) {
    uint64_t n;
    // Same rule for 8 bits: 256 would become 0.
    VPOS_TRY_ASSIGN(n, as_unsigned(*v, "codepage", 255, "an unsigned 8-bit integer"));
    d.codepage = static_cast<uint8_t>(n);
  }
  if (const json* v = r.find("rtl")) {
    VPOS_TRY_ASSIGN(d.rtl, as_bool(*v, "rtl"));
  }
  // Three states are kept: unset when missing or null, otherwise an explicit yes or no.
  // print_receipt may still replace the value before encoding.
  if (const json* v = r.find("kick_drawer"); v && !v->is_null()) {
    bool b;
    VPOS_TRY_ASSIGN(b, as_bool(*v, "kick_drawer"));
    d.kick_drawer = b;
  }
  return d;
}

}  // namespace vpos
