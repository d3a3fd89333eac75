#include "sales/sale_input.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/utf8.hpp"

namespace vpos {
namespace {

// A parsed JSON value that keeps every object member, repeats included, and
// keeps integers apart from fractions, so the decoder can tell "1" from "1.0"
// and see a key given twice.
struct Member;

struct Node {
  enum Kind { Null, Bool, Int, UInt, Float, Str, Arr, Obj };
  Kind kind = Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<Member> members;  // std::vector allows the element type to be incomplete here
};

struct Member {
  std::string key;
  Node value;
};

// ---------------------------------------------------------------------------
// Text reader

constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  Result<Node> document() {
    Node n;
    VPOS_TRY(value(n, 0));
    skip_ws();
    if (pos_ < t_.size()) return error("trailing characters");
    return n;
  }

 private:
  std::unexpected<Error> error(const char* what) const {
    // Line and column of the byte the reader stopped at, both from 1.
    size_t line = 1, col = 0;
    size_t end = pos_ < t_.size() ? pos_ + 1 : t_.size();
    for (size_t k = 0; k < end; ++k) {
      if (t_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return fail(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }

  void skip_ws() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++pos_;
      else break;
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<> value(Node& out, int depth) {
    skip_ws();
    if (pos_ >= t_.size()) return error("EOF while parsing a value");
    char c = t_[pos_];
    switch (c) {
      case 'n':
        if (!literal("null")) return error("expected ident");
        out.kind = Node::Null;
        return {};
      case 't':
        if (!literal("true")) return error("expected ident");
        out.kind = Node::Bool;
        out.b = true;
        return {};
      case 'f':
        if (!literal("false")) return error("expected ident");
        out.kind = Node::Bool;
        out.b = false;
        return {};
      case '"': out.kind = Node::Str; return string(out.s);
      case '[':
        if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
        return array(out, depth + 1);
      case '{':
        if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
        return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return error("expected value");
    }
  }

  Result<> array(Node& out, int depth) {
    out.kind = Node::Arr;
    ++pos_;  // '['
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      Node item;
      if (auto r = value(item, depth); !r) return r;
      out.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= t_.size()) return error("EOF while parsing a list");
      char c = t_[pos_];
      if (c == ']') {
        ++pos_;
        return {};
      }
      if (c != ',') return error("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (pos_ < t_.size() && t_[pos_] == ']') return error("trailing comma");
    }
  }

  Result<> object(Node& out, int depth) {
    out.kind = Node::Obj;
    ++pos_;  // '{'
    skip_ws();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (pos_ >= t_.size()) return error("EOF while parsing an object");
      if (t_[pos_] != '"') return error("key must be a string");
      std::string key;
      if (auto r = string(key); !r) return r;
      skip_ws();
      if (pos_ >= t_.size()) return error("EOF while parsing an object");
      if (t_[pos_] != ':') return error("expected `:`");
      ++pos_;
      Node v;
      if (auto r = value(v, depth); !r) return r;
      out.members.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (pos_ >= t_.size()) return error("EOF while parsing an object");
      char c = t_[pos_];
      if (c == '}') {
        ++pos_;
        // Members in key order, as a parsed value holds them, so that both
        // reading paths meet the same first fault; repeats stay adjacent.
        std::stable_sort(out.members.begin(), out.members.end(),
                         [](const Member& a, const Member& b) { return a.key < b.key; });
        return {};
      }
      if (c != ',') return error("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < t_.size() && t_[pos_] == '}') return error("trailing comma");
    }
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > t_.size()) {
      pos_ = t_.size();
      return error("EOF while parsing a string");
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[pos_];
      uint32_t d;
      if (c >= '0' && c <= '9') d = uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
      else return error("invalid escape");
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // Length of the valid UTF-8 sequence starting at pos_, or 0.
  size_t utf8_len() const {
    auto at = [&](size_t k) { return static_cast<unsigned char>(t_[k]); };
    unsigned char c = at(pos_);
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return 0;
    }
    if (pos_ + n > t_.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = at(pos_ + k);
      if ((cc & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
    return n;
  }

  Result<> string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= t_.size()) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= t_.size()) return error("EOF while parsing a string");
        char e = t_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            VPOS_TRY_ASSIGN(auto hi, hex4());
            uint32_t cp = hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (t_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
              pos_ += 2;
              VPOS_TRY_ASSIGN(auto lo, hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: --pos_; return error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        ++pos_;
        continue;
      }
      size_t n = utf8_len();
      if (n == 0) return error("invalid unicode code point");
      out.append(t_.substr(pos_, n));
      pos_ += n;
    }
  }

  Result<> number(Node& out) {
    size_t start = pos_;
    bool neg = false;
    if (t_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    auto digit = [&] { return pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9'; };
    if (!digit()) return error("invalid number");
    if (t_[pos_] == '0') {
      ++pos_;
      if (digit()) return error("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool integral = true;
    if (pos_ < t_.size() && t_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return error("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (!digit()) return error("invalid number");
      while (digit()) ++pos_;
    }
    std::string_view lit = t_.substr(start, pos_ - start);
    if (integral) {
      if (neg) {
        int64_t v;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          out.kind = Node::Int;
          out.i = v;
          return {};
        }
      } else {
        uint64_t v;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          out.kind = Node::UInt;
          out.u = v;
          return {};
        }
      }
    }
    double d;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too small reads as zero (a negative exponent, or nothing before the
      // point); too large has no value.
      bool tiny = lit.find("e-") != std::string_view::npos || lit.find("E-") != std::string_view::npos ||
                  lit.substr(neg ? 1 : 0, 2) == "0.";
      if (!tiny) return error("number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(d)) {
      return error("number out of range");
    }
    out.kind = Node::Float;
    out.f = d;
    return {};
  }

  std::string_view t_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// From an nlohmann value

Node from_json(const json& v) {
  Node n;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: n.kind = Node::Null; break;
    case json::value_t::boolean:
      n.kind = Node::Bool;
      n.b = v.get<bool>();
      break;
    case json::value_t::number_integer:
      n.kind = Node::Int;
      n.i = v.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      n.kind = Node::UInt;
      n.u = v.get<uint64_t>();
      break;
    case json::value_t::number_float:
      n.kind = Node::Float;
      n.f = v.get<double>();
      break;
    case json::value_t::string:
      n.kind = Node::Str;
      n.s = v.get_ref<const std::string&>();
      break;
    case json::value_t::array:
      n.kind = Node::Arr;
      n.items.reserve(v.size());
      for (const auto& e : v) n.items.push_back(from_json(e));
      break;
    case json::value_t::object:
      n.kind = Node::Obj;
      n.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), from_json(*it)});
      break;
    case json::value_t::binary: n.kind = Node::Arr; break;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Failure texts

// Shortest text that reads back as d, in the reader's usual style: "1.5",
// "100.0", "1e20", "-9.223372036854776e18", "1.5e-7".
std::string float_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int n = int(digits.size());
  int kk = exp10 + 1;  // value = 0.digits * 10^kk
  std::string out;
  if (digits == "0") {
    out = "0.0";
  } else if (n <= kk && kk <= 16) {
    out = digits + std::string(size_t(kk - n), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out = digits.substr(0, size_t(kk)) + "." + digits.substr(size_t(kk));
  } else if (-5 < kk && kk <= 0) {
    out = "0." + std::string(size_t(-kk), '0') + digits;
  } else if (n == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", unsigned(c));
          out += b;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::unexpected<Error> invalid_type(const Node& n, std::string_view expected) {
  std::string what;
  switch (n.kind) {
    case Node::Null: return fail("invalid type: null, expected " + std::string(expected));
    case Node::Bool: what = n.b ? "boolean `true`" : "boolean `false`"; break;
    case Node::Int: what = "integer `" + std::to_string(n.i) + "`"; break;
    case Node::UInt: what = "integer `" + std::to_string(n.u) + "`"; break;
    case Node::Float: what = "floating point `" + float_text(n.f) + "`"; break;
    case Node::Str: what = "string " + debug_string(n.s); break;
    case Node::Arr: what = "sequence"; break;
    case Node::Obj: what = "map"; break;
  }
  return fail("invalid type: " + what + ", expected " + std::string(expected));
}

std::unexpected<Error> invalid_length(size_t n, std::string_view expected) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------
// Field readers

Result<> read(const Node& n, int64_t& out) {
  if (n.kind == Node::Int) {
    out = n.i;
    return {};
  }
  if (n.kind == Node::UInt) {
    if (n.u > uint64_t(std::numeric_limits<int64_t>::max()))
      return fail("invalid value: integer `" + std::to_string(n.u) + "`, expected i64");
    out = int64_t(n.u);
    return {};
  }
  return invalid_type(n, "i64");
}

Result<> read(const Node& n, bool& out) {
  if (n.kind != Node::Bool) return invalid_type(n, "a boolean");
  out = n.b;
  return {};
}

Result<> read(const Node& n, std::string& out) {
  if (n.kind != Node::Str) return invalid_type(n, "a string");
  out = n.s;
  return {};
}

template <class T>
Result<> read(const Node& n, std::optional<T>& out) {
  if (n.kind == Node::Null) {
    out.reset();
    return {};
  }
  T v{};
  if (auto r = read(n, v); !r) return r;
  out = std::move(v);
  return {};
}

template <class T>
Result<> read(const Node& n, std::vector<T>& out);

// One field of a record: its key, whether it may be left out (optional or
// defaulted fields), and how to read it into the record.
template <class R>
struct Field {
  const char* key;
  bool may_be_absent;
  Result<> (*read)(const Node&, R&);
};

#define VPOS_FIELD(R, key, member, absent)                                         \
  Field<R> {                                                                       \
    key, absent, [](const Node& n, R& r) -> Result<> { return read(n, r.member); } \
  }

// A record from an object or an array. `min_items` is the shortest array
// accepted (trailing defaulted fields may be left off).
template <class R, size_t N>
Result<R> read_record(const Node& n, const char* name, const Field<R> (&fields)[N], size_t min_items) {
  R rec{};
  std::string expecting = std::string("struct ") + name;
  if (n.kind == Node::Arr) {
    for (size_t k = 0; k < N; ++k) {
      if (k >= n.items.size()) {
        if (k >= min_items) break;
        return invalid_length(k, expecting + " with " + std::to_string(N) + " elements");
      }
      VPOS_TRY(fields[k].read(n.items[k], rec));
    }
    if (n.items.size() > N) return invalid_length(n.items.size(), "fewer elements in array");
    return rec;
  }
  if (n.kind == Node::Obj) {
    bool seen[N] = {};
    for (const auto& [key, value] : n.members) {
      for (size_t k = 0; k < N; ++k) {
        if (key != fields[k].key) continue;
        if (seen[k]) return fail(std::string("duplicate field `") + fields[k].key + "`");
        seen[k] = true;
        VPOS_TRY(fields[k].read(value, rec));
        break;
      }
    }
    for (size_t k = 0; k < N; ++k)
      if (!seen[k] && !fields[k].may_be_absent) return fail(std::string("missing field `") + fields[k].key + "`");
    return rec;
  }
  return invalid_type(n, expecting);
}

Result<> read(const Node& n, SaleLineInput& out) {
  static const Field<SaleLineInput> fields[] = {
      VPOS_FIELD(SaleLineInput, "productId", product_id, true),
      VPOS_FIELD(SaleLineInput, "titleSnapshot", title_snapshot, false),
      VPOS_FIELD(SaleLineInput, "qtyMilli", qty_milli, false),
      VPOS_FIELD(SaleLineInput, "unitPrice", unit_price, false),
      VPOS_FIELD(SaleLineInput, "priceOverride", price_override, true),
      VPOS_FIELD(SaleLineInput, "unitCost", unit_cost, false),
      VPOS_FIELD(SaleLineInput, "lineDiscount", line_discount, false),
      VPOS_FIELD(SaleLineInput, "taxRateBp", tax_rate_bp, false),
      VPOS_FIELD(SaleLineInput, "taxAmount", tax_amount, false),
      VPOS_FIELD(SaleLineInput, "lineTotal", line_total, false),
      VPOS_FIELD(SaleLineInput, "isWeightLine", is_weight_line, false),
  };
  VPOS_TRY_ASSIGN(auto r, read_record(n, "SaleLineInput", fields, 11));
  out = std::move(r);
  return {};
}

Result<> read(const Node& n, PaymentInput& out) {
  static const Field<PaymentInput> fields[] = {
      VPOS_FIELD(PaymentInput, "method", method, false),
      VPOS_FIELD(PaymentInput, "amount", amount, false),
      VPOS_FIELD(PaymentInput, "tendered", tendered, true),
      VPOS_FIELD(PaymentInput, "reference", reference, true),
  };
  VPOS_TRY_ASSIGN(auto r, read_record(n, "PaymentInput", fields, 4));
  out = std::move(r);
  return {};
}

Result<> read(const Node& n, SaleTotals& out) {
  static const Field<SaleTotals> fields[] = {
      VPOS_FIELD(SaleTotals, "subtotal", subtotal, false),
      VPOS_FIELD(SaleTotals, "discountTotal", discount_total, false),
      VPOS_FIELD(SaleTotals, "taxTotal", tax_total, false),
      VPOS_FIELD(SaleTotals, "total", total, false),
  };
  VPOS_TRY_ASSIGN(auto r, read_record(n, "SaleTotals", fields, 4));
  out = r;
  return {};
}

template <class T>
Result<> read(const Node& n, std::vector<T>& out) {
  if (n.kind != Node::Arr) return invalid_type(n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    T v{};
    if (auto r = read(item, v); !r) return r;
    out.push_back(std::move(v));
  }
  return {};
}

Result<CommitSaleInput> read_input(const Node& n) {
  static const Field<CommitSaleInput> fields[] = {
      VPOS_FIELD(CommitSaleInput, "saleId", sale_id, false),
      VPOS_FIELD(CommitSaleInput, "shiftId", shift_id, false),
      VPOS_FIELD(CommitSaleInput, "employeeId", employee_id, false),
      VPOS_FIELD(CommitSaleInput, "customerId", customer_id, true),
      VPOS_FIELD(CommitSaleInput, "lines", lines, false),
      VPOS_FIELD(CommitSaleInput, "totals", totals, false),
      VPOS_FIELD(CommitSaleInput, "payments", payments, false),
      VPOS_FIELD(CommitSaleInput, "printReceipt", print_receipt, true),
  };
  return read_record(n, "CommitSaleInput", fields, 7);
}

#undef VPOS_FIELD

}  // namespace

Result<CommitSaleInput> decode_commit_sale_input(const json& value) { return read_input(from_json(value)); }

Result<CommitSaleInput> decode_commit_sale_input_text(std::string_view text) {
  VPOS_TRY_ASSIGN(auto doc, Reader(text).document());
  return read_input(doc);
}

nlohmann::ordered_json commit_sale_result_json(const CommitSaleResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["saleId"] = result.sale_id;
  out["receiptNo"] = result.receipt_no;
  out["changeGiven"] = result.change_given;
  return out;
}

}  // namespace vpos
