/*
 * Builds the JSON pictures of a recorded sale and of a charged customer, and queues them in the
 * sync outbox. The sale picture is written straight to text by a small JSON writer, from the
 * values the sale writer has just inserted. The customer picture is read back from the database as
 * a json tree, which becomes canonical text only when it is queued. Both routes end in
 * enqueue_sale_sync_text, which passes the text to the outbox upsert. The overloads taking a
 * sqlite3* make a statement cache for the one call and forward to those that take a cache.
 */
#include "sales/sale_sync.hpp"

#include <charconv>

#include "common/sql_statements.hpp"
#include "common/sync_outbox.hpp"
#include "common/utf8.hpp"
#include "sales/db_columns.hpp"

namespace vpos {

using namespace sales_detail;

namespace {

// An absent value becomes an explicit null, so the object keeps the same keys whether or not the
// column is set.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Puts the field's label on a failed read and passes a good result through unchanged, so it can
// wrap a column read inside VPOS_TRY_ASSIGN.
template <class T>
Result<T> labelled(std::string_view label, Result<T> r) {
  if (!r) return wrap(label, r.error());
  return r;
}

}  // namespace

namespace {

// Canonical JSON text written straight from the values, for the snapshot
// every checkout queues: building it as a tree of maps first and printing
// the tree cost more than the rest of queueing it. The caller writes each
// object's members in the byte order of their keys, as canonical JSON has
// them; strings are escaped as the canonical printer escapes them (the two
// characters " and \, and control characters), and text that is not UTF-8
// is refused, as the printer refuses it.
class CanonicalText {
 public:
  // Holds the output so far. Its last character is also the state that separate() works from, so
  // nothing else tracks nesting.
  std::string text;
  bool utf8 = true;  // false once a string was not UTF-8

  // A bracket counts as a value for the comma rule: after a closed object in an array, open('{')
  // writes ",{".
  CanonicalText& open(char bracket) {
    separate();
    text += bracket;
    return *this;
  }
  // Takes no separator, so open('[') followed at once by close(']') gives "[]".
  CanonicalText& close(char bracket) {
    text += bracket;
    return *this;
  }
  // The colon it leaves at the end is what stops the following value from writing a comma.
  CanonicalText& key(std::string_view k) {
    separate();
    quoted(k);
    text += ':';
    return *this;
  }
  CanonicalText& value(std::string_view v) {
    separate();
    quoted(v);
    return *this;
  }
  // Exact overloads for strings and literals. Without them both would convert equally well to
  // string_view and to json, and the call would be ambiguous.
  CanonicalText& value(const std::string& v) { return value(std::string_view(v)); }
  CanonicalText& value(const char* v) { return value(std::string_view(v)); }
  CanonicalText& value(int64_t v) {
    separate();
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the buffer is large
    // enough and ec needs no check.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    text.append(digits, end);
    return *this;
  }
  CanonicalText& value(std::nullptr_t) {
    separate();
    text += "null";
    return *this;
  }
  // An empty optional is written as null, so the member stays in the object.
  template <class T>
  CanonicalText& value(const std::optional<T>& v) {
    return v ? value(*v) : value(nullptr);
  }
  CanonicalText& value(const json& v) {
    separate();
    // The canonical printer orders the keys itself, so a tree passed here may have been built in
    // any key order.
    text += canonical_json(v);
    return *this;
  }
  template <class V>
  CanonicalText& member(std::string_view k, V&& v) {
    return key(k).value(std::forward<V>(v));
  }

 private:
  // A comma before every member or element but an object's or array's first.
  void separate() {
    // Looks only at the last character written. After {"a":1 the next key gets a comma; after a
    // bracket or colon nothing is added. A string whose content ends in '{' cannot mislead it,
    // because the closing quote follows.
    if (!text.empty() && text.back() != '{' && text.back() != '[' && text.back() != ':') text += ',';
  }
  void quoted(std::string_view s) {
    // Bad text is flagged but still written, which lets calls be chained without error handling.
    // Whoever uses the text must look at utf8 first.
    if (!valid_utf8(s)) utf8 = false;
    text += '"';
    for (char ch : s) {
      // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20,
      // so UTF-8 sequences would be escaped as control characters.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\b': text += "\\b"; break;
        case '\f': text += "\\f"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
          if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            text += "\\u00";
            text += kHex[c >> 4];
            text += kHex[c & 0xF];
          } else {
            text += ch;
          }
      }
    }
    text += '"';
  }
};

}  // namespace

// Needs sale.input set, and item_ids, payment_ids and payment_change filled in the order of the
// input's lines and payments, since they are indexed by the same position without a length check.
Result<std::string> sale_sync_snapshot(const RecordedSale& sale) {
  const CommitSaleInput& in = *sale.input;
  const std::string& ts = sale.stamp;
  CanonicalText w;
  w.text.reserve(2048);
  w.open('{');

  // The byte order of the keys is kept by hand from here to the last close, and nothing checks it
  // at run time. A new member has to go in at its sorted place, as "note" stands between "items"
  // and "payments".
  w.key("cash_movements").open('[');
  for (const auto& m : sale.cash_movements) {
    w.open('{')
        .member("amount", m.amount)
        .member("created_at", ts)
        .member("employee_id", in.employee_id)
        .member("id", m.id)
        .member("kind", m.kind)
        .member("reason", m.reason)
        .member("reference_id", in.sale_id)
        .member("shift_id", in.shift_id)
        .close('}');
  }
  w.close(']');

  w.member("created_at", ts).member("customer_id", in.customer_id);
  // Holds at most the one entry this sale made, and is an empty array when no credit was charged.
  w.key("customer_ledger").open('[');
  if (sale.ledger_entry) w.value(*sale.ledger_entry);
  w.close(']');
  w.member("discount_total", in.totals.discount_total).member("employee_id", in.employee_id).member("id", in.sale_id);

  w.key("items").open('[');
  for (size_t k = 0; k < in.lines.size(); ++k) {
    const auto& l = in.lines[k];
    // The weight flag goes out as 1 or 0, the form in which the sale writer binds it to its
    // column, not as a JSON boolean.
    w.open('{')
        .member("created_at", ts)
        .member("id", sale.item_ids[k])
        .member("is_weight_line", int64_t(l.is_weight_line ? 1 : 0))
        .member("line_discount", l.line_discount)
        .member("line_total", l.line_total)
        .member("product_id", l.product_id)
        .member("qty_milli", l.qty_milli)
        .member("return_of_item_id", nullptr)
        .member("sale_id", in.sale_id)
        .member("tax_amount", l.tax_amount)
        .member("tax_rate_bp", l.tax_rate_bp)
        .member("title_snapshot", l.title_snapshot)
        .member("unit_cost", l.unit_cost)
        .member("unit_price", l.unit_price)
        .member("updated_at", ts)
        .close('}');
  }
  w.close(']');

  w.member("note", nullptr);
  w.key("payments").open('[');
  for (size_t k = 0; k < in.payments.size(); ++k) {
    const auto& p = in.payments[k];
    w.open('{')
        .member("amount", p.amount)
        .member("change_given", sale.payment_change[k])
        .member("created_at", ts)
        .member("id", sale.payment_ids[k])
        .member("method", p.method)
        .member("reference", p.reference)
        .member("sale_id", in.sale_id)
        .member("tendered", p.tendered)
        .member("updated_at", ts)
        .close('}');
  }
  w.close(']');

  // The status "completed" and stock_posted 0 repeat constants in the sale writer's INSERT, so the
  // two must change together. The refund and void members are columns that INSERT leaves out.
  w.member("receipt_no", sale.receipt_no)
      .member("refund_of_sale_id", nullptr)
      .member("refund_reason", nullptr)
      .member("refunded_by", nullptr)
      .member("shift_id", in.shift_id)
      .member("status", "completed")
      .member("stock_posted", int64_t(0))
      .member("subtotal", in.totals.subtotal)
      .member("tax_total", in.totals.tax_total)
      .member("terminal_id", sale.terminal_id)
      .member("total", in.totals.total)
      .member("updated_at", ts)
      .member("void_reason", nullptr)
      .member("voided_by", nullptr)
      .close('}');
  // One test after the last string is enough, because the flag is not set back once it is false.
  if (!w.utf8) return fail("Build sale snapshot: text is not valid UTF-8");
  // A member of a local object is not moved implicitly on return; without std::move the whole text
  // would be copied.
  return std::move(w.text);
}

Result<json> customer_ledger_row_json(const Stmt& row) {
  VPOS_TRY_ASSIGN(auto id, column_text(row, 0));
  VPOS_TRY_ASSIGN(auto customer, column_text(row, 1));
  VPOS_TRY_ASSIGN(auto delta, column_int(row, 2));
  VPOS_TRY_ASSIGN(auto kind, column_text(row, 3));
  VPOS_TRY_ASSIGN(auto reference, column_opt_text(row, 4));
  VPOS_TRY_ASSIGN(auto employee, column_opt_text(row, 5));
  VPOS_TRY_ASSIGN(auto note, column_opt_text(row, 6));
  VPOS_TRY_ASSIGN(auto created, column_text(row, 7));
  // Key order does not matter here, since canonical_json sorts the keys when the tree is printed.
  return json{{"id", id},          {"customer_id", customer},        {"delta", delta},
              {"kind", kind},      {"reference_id", opt(reference)}, {"employee_id", opt(employee)},
              {"note", opt(note)}, {"created_at", created}};
}

Result<std::optional<json>> customer_sync_snapshot(sqlite3* db, std::string_view customer_id) {
  StatementCache statements(db);
  return customer_sync_snapshot(statements, customer_id);
}

Result<std::optional<json>> customer_sync_snapshot(StatementCache& statements, std::string_view customer_id) {
  VPOS_TRY_ASSIGN(Stmt * st, sql_row(statements, "Read customer snapshot",
                                     "SELECT id, name, phone, loyalty_points, credit_limit, balance, notes, "
                                     "created_at, updated_at, deleted_at, is_synced FROM customers WHERE id = ?1",
                                     customer_id));
  // A missing row is an empty result, not a failure. A customer marked deleted is still returned,
  // as the query does not filter on deleted_at and the snapshot carries it.
  if (!st) return std::optional<json>();

  VPOS_TRY_ASSIGN(Stmt * lst, sql_prepare(statements, "Read customer ledger snapshot",
                                          "SELECT id, customer_id, delta, kind, reference_id, employee_id, note, "
                                          "created_at FROM customer_ledger WHERE customer_id = ?1 "
                                          "ORDER BY created_at, id",
                                          customer_id));
  // Starts as an array because a default json is null, and a customer without entries would then
  // get "ledger":null in place of [].
  json ledger = json::array();
  for (;;) {
    VPOS_TRY_ASSIGN(bool lrow, sql_step(*lst, "Read customer ledger snapshot"));
    if (!lrow) break;
    auto entry = customer_ledger_row_json(*lst);
    if (!entry) return wrap("Build customer ledger snapshot", entry.error());
    ledger.push_back(std::move(*entry));
  }

  // The customer statement has stayed on its row while the ledger was read through a second
  // statement. Resetting it before these reads would lose the row.
  const Stmt& c = *st;
  VPOS_TRY_ASSIGN(auto id, labelled("Read customer id", column_text(c, 0)));
  VPOS_TRY_ASSIGN(auto name, labelled("Read customer name", column_text(c, 1)));
  VPOS_TRY_ASSIGN(auto phone, labelled("Read customer phone", column_opt_text(c, 2)));
  VPOS_TRY_ASSIGN(auto points, labelled("Read loyalty points", column_int(c, 3)));
  VPOS_TRY_ASSIGN(auto limit, labelled("Read credit limit", column_int(c, 4)));
  VPOS_TRY_ASSIGN(auto balance, labelled("Read customer balance", column_int(c, 5)));
  VPOS_TRY_ASSIGN(auto notes, labelled("Read customer notes", column_opt_text(c, 6)));
  VPOS_TRY_ASSIGN(auto created, labelled("Read customer created time", column_text(c, 7)));
  VPOS_TRY_ASSIGN(auto updated, labelled("Read customer updated time", column_text(c, 8)));
  VPOS_TRY_ASSIGN(auto deleted, labelled("Read customer deleted time", column_opt_text(c, 9)));
  VPOS_TRY_ASSIGN(auto synced, labelled("Read customer sync state", column_int(c, 10)));

  return std::optional<json>(json{{"id", id},
                                  {"name", name},
                                  {"phone", opt(phone)},
                                  {"loyalty_points", points},
                                  {"credit_limit", limit},
                                  {"balance", balance},
                                  {"notes", opt(notes)},
                                  {"created_at", created},
                                  {"updated_at", updated},
                                  {"deleted_at", opt(deleted)},
                                  {"is_synced", synced},
                                  {"ledger", std::move(ledger)}});
}

Result<> enqueue_sale_sync(sqlite3* db, std::string_view entity, std::string_view record_id, const json& payload,
                           std::string_view stamp) {
  StatementCache statements(db);
  return enqueue_sale_sync(statements, entity, record_id, payload, stamp);
}

Result<> enqueue_sale_sync(StatementCache& statements, std::string_view entity, std::string_view record_id,
                           const json& payload, std::string_view stamp) {
  std::string text;
  // Turns the printer's exception into an ordinary failure, so callers have only a Result to
  // handle.
  try {
    text = canonical_json(payload);
  } catch (const json::exception&) {  // the canonical printer refuses text that is not UTF-8
    return fail("Queue " + std::string(entity) + " sync: text is not valid UTF-8");
  }
  return enqueue_sale_sync_text(statements, entity, record_id, text, stamp);
}

// Expects text that is already canonical and passes it on as given. For entity "sale" a failure
// reads "Queue sale sync: " followed by the cause.
Result<> enqueue_sale_sync_text(StatementCache& statements, std::string_view entity, std::string_view record_id,
                                std::string_view payload, std::string_view stamp) {
  if (auto r = enqueue_outbox_upsert(statements, entity, record_id, payload, stamp); !r)
    return wrap("Queue " + std::string(entity) + " sync", r.error());
  return {};
}

}  // namespace vpos
