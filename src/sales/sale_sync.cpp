#include "sales/sale_sync.hpp"

#include "common/sync_outbox.hpp"
#include "sales/db_columns.hpp"

namespace vpos {

using namespace sales_detail;

namespace {

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }

template <class T>
Result<T> labelled(std::string_view label, Result<T> r) {
  if (!r) return wrap(label, r.error());
  return r;
}

}  // namespace

namespace {

// Objects are filled member by member: a braced initializer list copies every
// value once more, and a sale's snapshot is built at every checkout.
struct ObjectBuilder {
  json value = json::object();
  template <class V>
  ObjectBuilder& add(const char* key, V&& v) {
    value.get_ref<json::object_t&>().emplace(key, std::forward<V>(v));
    return *this;
  }
};

}  // namespace

json sale_sync_snapshot(const RecordedSale& sale) {
  const CommitSaleInput& in = *sale.input;
  const std::string& ts = sale.stamp;

  json items = json::array();
  for (size_t k = 0; k < in.lines.size(); ++k) {
    const auto& l = in.lines[k];
    ObjectBuilder o;
    o.add("id", sale.item_ids[k])
        .add("sale_id", in.sale_id)
        .add("product_id", opt(l.product_id))
        .add("title_snapshot", l.title_snapshot)
        .add("qty_milli", l.qty_milli)
        .add("unit_price", l.unit_price)
        .add("line_discount", l.line_discount)
        .add("tax_rate_bp", l.tax_rate_bp)
        .add("tax_amount", l.tax_amount)
        .add("line_total", l.line_total)
        .add("is_weight_line", l.is_weight_line ? 1 : 0)
        .add("unit_cost", l.unit_cost)
        .add("return_of_item_id", nullptr)
        .add("created_at", ts)
        .add("updated_at", ts);
    items.push_back(std::move(o.value));
  }

  json payments = json::array();
  for (size_t k = 0; k < in.payments.size(); ++k) {
    const auto& p = in.payments[k];
    ObjectBuilder o;
    o.add("id", sale.payment_ids[k])
        .add("sale_id", in.sale_id)
        .add("method", p.method)
        .add("amount", p.amount)
        .add("tendered", opt(p.tendered))
        .add("change_given", sale.payment_change[k])
        .add("reference", opt(p.reference))
        .add("created_at", ts)
        .add("updated_at", ts);
    payments.push_back(std::move(o.value));
  }

  json moves = json::array();
  for (const auto& m : sale.cash_movements) {
    ObjectBuilder o;
    o.add("id", m.id)
        .add("shift_id", in.shift_id)
        .add("amount", m.amount)
        .add("kind", m.kind)
        .add("reason", opt(m.reason))
        .add("reference_id", in.sale_id)
        .add("employee_id", in.employee_id)
        .add("created_at", ts);
    moves.push_back(std::move(o.value));
  }

  json ledger = json::array();
  if (sale.ledger_entry) ledger.push_back(*sale.ledger_entry);

  ObjectBuilder o;
  o.add("id", in.sale_id)
      .add("receipt_no", sale.receipt_no)
      .add("terminal_id", sale.terminal_id)
      .add("shift_id", in.shift_id)
      .add("employee_id", in.employee_id)
      .add("customer_id", opt(in.customer_id))
      .add("subtotal", in.totals.subtotal)
      .add("discount_total", in.totals.discount_total)
      .add("tax_total", in.totals.tax_total)
      .add("total", in.totals.total)
      .add("status", "completed")
      .add("stock_posted", 0)
      .add("void_reason", nullptr)
      .add("voided_by", nullptr)
      .add("note", nullptr)
      .add("refund_of_sale_id", nullptr)
      .add("refund_reason", nullptr)
      .add("refunded_by", nullptr)
      .add("created_at", ts)
      .add("updated_at", ts)
      .add("items", std::move(items))
      .add("payments", std::move(payments))
      .add("cash_movements", std::move(moves))
      .add("customer_ledger", std::move(ledger));
  return std::move(o.value);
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
  return json{{"id", id},
              {"customer_id", customer},
              {"delta", delta},
              {"kind", kind},
              {"reference_id", opt(reference)},
              {"employee_id", opt(employee)},
              {"note", opt(note)},
              {"created_at", created}};
}

Result<std::optional<json>> customer_sync_snapshot(sqlite3* db, std::string_view customer_id) {
  StatementCache statements(db);
  return customer_sync_snapshot(statements, customer_id);
}

Result<std::optional<json>> customer_sync_snapshot(StatementCache& statements, std::string_view customer_id) {
  auto found = statements.get(
                          "SELECT id, name, phone, loyalty_points, credit_limit, balance, notes, "
                          "created_at, updated_at, deleted_at, is_synced FROM customers WHERE id = ?1");
  if (!found) return wrap("Read customer snapshot", found.error());
  Stmt* st = *found;
  st->bind(1, customer_id);
  auto row = st->step();
  if (!row) return wrap("Read customer snapshot", row.error());
  if (!*row) return std::optional<json>();

  auto lfound = statements.get(
                           "SELECT id, customer_id, delta, kind, reference_id, employee_id, note, "
                           "created_at FROM customer_ledger WHERE customer_id = ?1 "
                           "ORDER BY created_at, id");
  if (!lfound) return wrap("Read customer ledger snapshot", lfound.error());
  Stmt* lst = *lfound;
  lst->bind(1, customer_id);
  json ledger = json::array();
  for (;;) {
    auto lrow = lst->step();
    if (!lrow) return wrap("Read customer ledger snapshot", lrow.error());
    if (!*lrow) break;
    auto entry = customer_ledger_row_json(*lst);
    if (!entry) return wrap("Build customer ledger snapshot", entry.error());
    ledger.push_back(std::move(*entry));
  }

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

Result<> enqueue_sale_sync(sqlite3* db, std::string_view entity, std::string_view record_id,
                           const json& payload, std::string_view stamp) {
  StatementCache statements(db);
  return enqueue_sale_sync(statements, entity, record_id, payload, stamp);
}

Result<> enqueue_sale_sync(StatementCache& statements, std::string_view entity, std::string_view record_id,
                           const json& payload, std::string_view stamp) {
  if (auto r = enqueue_outbox_upsert(statements, entity, record_id, canonical_json(payload), stamp); !r)
    return wrap("Queue " + std::string(entity) + " sync", r.error());
  return {};
}

}  // namespace vpos
