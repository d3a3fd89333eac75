#include "lan_sync/apply_events.hpp"

#include <cstdio>
#include <limits>

#include "common/document_counters.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/sha256.hpp"
#include "common/sql_statements.hpp"
#include "lan_sync/lan_db.hpp"
#include "lan_sync/replicated_rows.hpp"

namespace vpos {

namespace {

constexpr int64_t kSafe = 9007199254740991;

// Floor division toward negative infinity (C++ '/' truncates toward zero).
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::string> opt_text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

PackageTally::Cause cause_of(const json& p) {
  PackageTally::Cause c;
  c.reason = opt_text(p, "reason").value_or("");
  c.reference = opt_text(p, "reference_id");
  c.employee = opt_text(p, "employee_id");
  c.created_at = opt_text(p, "created_at").value_or("");
  return c;
}

}  // namespace

Result<> propagate_base_stock(StatementCache& db, std::string product_id, int64_t new_base, std::string base_unit,
                              PackageTally* tally, const PackageTally::Cause* cause) {
  int64_t factor = 1;
  std::string current = std::move(product_id);
  int64_t current_count = 0;  // the package's count before this change
  while (true) {
    int64_t piece = factor == 1 ? new_base : floor_div(floor_div(new_base, 1000), factor) * 1000;
    VPOS_TRY(sql_run(db, "Reconcile base stock quantity",
                     "UPDATE products SET stock_qty_milli=$1, stock_base_qty_milli=$2, is_synced=0 WHERE id=$3", piece,
                     new_base, current));
    if (tally && factor != 1 && piece != current_count) {
      PackageTally::Change& c = tally->packages[current];
      c.count += piece - current_count;
      if (cause) c.cause = *cause;
    }
    VPOS_TRY_ASSIGN(Stmt * pkg, sql_row(db, "Read stock packaging",
                                        "SELECT id, unit, package_child_qty_milli, stock_qty_milli FROM products "
                                        "WHERE package_child_product_id = $1 AND deleted_at IS NULL",
                                        current));
    if (!pkg) return {};
    std::string id = pkg->text(0);
    std::string unit = pkg->is_null(1) ? "" : pkg->text(1);
    std::optional<int64_t> qty = pkg->opt_int64(2);
    current_count = pkg->opt_int64(3).value_or(0);
    pkg->reset();
    if (!qty || *qty < 1 || *qty % 1000 != 0) return fail("Package quantities must be whole positive pieces");
    if (base_unit != "piece" || unit != "piece") return fail("Packaged products must use the piece unit");
    __int128 next = __int128(factor) * (*qty / 1000);
    if (next >= (__int128(1) << 53)) return fail("Packaging conversion is too large");
    factor = int64_t(next);
    current = std::move(id);
  }
}

Result<> apply_stock_movement(StatementCache& db, const json& p, PackageTally* tally) {
  if (!p.is_object()) return fail("Stock movement is missing id");
  auto id = opt_text(p, "id");
  if (!id) return fail("Stock movement is missing id");
  auto product = opt_text(p, "product_id");
  if (!product) return fail("Stock movement is missing product id");
  auto d = p.find("delta_milli");
  bool integer = d != p.end() && (d->is_number_integer());
  if (!integer) return fail("Stock movement has invalid quantity");
  if (d->is_number_unsigned() && d->get<uint64_t>() > uint64_t(kSafe))
    return fail("Stock movement quantity is too large");
  int64_t delta = d->is_number_unsigned() ? int64_t(d->get<uint64_t>()) : d->get<int64_t>();
  if (delta > kSafe || delta < -kSafe) return fail("Stock movement quantity is too large");
  auto reason = opt_text(p, "reason");
  if (!reason) return fail("Stock movement is missing reason");
  auto reference = opt_text(p, "reference_id");
  auto employee = opt_text(p, "employee_id");
  auto created = opt_text(p, "created_at");
  if (!created) return fail("Stock movement is missing timestamp");

  VPOS_TRY(sql_run(db, "Apply stock movement",
                   "INSERT INTO stock_movements (id, product_id, delta_milli, reason, reference_id, employee_id, "
                   "created_at, is_synced) VALUES ($1, $2, $3, $4, $5, $6, $7, 1) ON CONFLICT(id) DO NOTHING",
                   *id, *product, delta, *reason, reference, employee, *created));
  if (sqlite3_changes(db.db()) == 0) {
    VPOS_TRY_ASSIGN(Stmt * known,
                    sql_row(db, "Read recorded stock movement",
                            "SELECT product_id, delta_milli, reason, reference_id, employee_id, created_at "
                            "FROM stock_movements WHERE id=$1",
                            *id));
    bool same = known && known->opt_text(0) == product && known->opt_int64(1) == delta &&
                known->opt_text(2) == reason && known->opt_text(3) == reference && known->opt_text(4) == employee &&
                known->opt_text(5) == created;
    if (known) known->reset();
    if (!same) return fail("Stock movement identity was reused with different data");
    return {};
  }
  VPOS_TRY_ASSIGN(
      Stmt * prod,
      sql_row(db, "Read stock product",
              "SELECT stock_base_qty_milli, package_child_product_id, unit FROM products WHERE id=$1", *product));
  if (!prod) return fail("Read stock product: no product " + *product);
  int64_t base = prod->int64(0);
  bool is_package = !prod->is_null(1);
  std::string unit = prod->is_null(2) ? "" : prod->text(2);
  prod->reset();
  PackageTally::Cause cause = cause_of(p);
  if (is_package) {
    if (tally) {
      PackageTally::Change& c = tally->packages[*product];
      c.recorded += delta;
      c.cause = std::move(cause);
    }
    return {};
  }
  __int128 merged = __int128(base) + delta;
  if (merged > kSafe || merged < -kSafe) return fail("Merged stock quantity is too large");
  return propagate_base_stock(db, *product, int64_t(merged), unit, tally, &cause);
}

Result<> settle_package_tally(StatementCache& db, PackageTally& tally) {
  for (auto& [package, change] : tally.packages) {
    const int64_t missing = change.count - change.recorded;
    if (missing == 0) continue;
    if (missing > kSafe || missing < -kSafe) return fail("Merged stock quantity is too large");
    VPOS_TRY(sql_run(db, "Record merged package count",
                     "INSERT INTO stock_movements (id, product_id, delta_milli, reason, reference_id, employee_id, "
                     "created_at, is_synced) VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
                     new_record_id(), package, missing, change.cause.reason, change.cause.reference,
                     change.cause.employee, change.cause.created_at));
  }
  tally.packages.clear();
  return {};
}

namespace {

Result<> reconcile_customer(StatementCache& db, const std::string& customer, const char* label) {
  return sql_run(db, label,
                 "UPDATE customers SET balance = COALESCE((SELECT SUM(delta) FROM customer_ledger "
                 "WHERE customer_id = $1), 0) WHERE id = $1",
                 customer);
}

// The product's barcodes this register lacks, each a product_barcodes row
// whose id both registers derive alike.
Result<> write_product_barcodes(StatementCache& db, const LanEvent& e) {
  auto it = e.payload.find("barcodes");
  if (it == e.payload.end() || !it->is_array()) return {};
  for (const json& code : *it) {
    if (!code.is_string()) continue;
    const std::string& barcode = code.get_ref<const std::string&>();
    VPOS_TRY_ASSIGN(auto known,
                    sql_int(db, "Check product barcode",
                            "SELECT EXISTS(SELECT 1 FROM product_barcodes WHERE product_id=$1 AND barcode=$2)",
                            e.record_id, barcode));
    if (known.value_or(0) != 0) continue;
    json r = {{"id", lan_barcode_row_id(e.record_id, barcode)},
              {"product_id", e.record_id},
              {"barcode", barcode},
              {"created_at", e.created_at},
              {"updated_at", e.created_at},
              {"deleted_at", nullptr},
              {"is_synced", 1}};
    if (auto w = upsert_replicated_row(db, "product_barcodes", r, true); !w) return w;
  }
  return {};
}

Result<> route(StatementCache& db, const LanEvent& e, PackageTally* tally) {
  if (e.entity == "stock_movement") return apply_stock_movement(db, e.payload, tally);
  const ReplicatedEntity* entity = find_replicated_entity(e.entity);
  if (!entity) return fail("Unsupported LAN sync entity: " + e.entity);
  if (auto r = upsert_replicated_entity(db, *entity, e.payload); !r) return r;
  switch (entity->follow_up) {
    case EntityFollowUp::None: return {};
    case EntityFollowUp::ProductBarcodes: return write_product_barcodes(db, e);
    case EntityFollowUp::CustomerBalance: return reconcile_customer(db, e.record_id, "Reconcile customer balance");
    case EntityFollowUp::SaleCustomerBalance:
      if (auto c = opt_text(e.payload, "customer_id"))
        return reconcile_customer(db, *c, "Reconcile sale customer balance");
      return {};
  }
  return {};
}

struct BaseStock {
  std::string id, unit;
  int64_t stock = 0;
};

// The base product under a package (following package_child_product_id), or
// none for a product that is no package or whose chain breaks off.
Result<std::optional<BaseStock>> family_base(StatementCache& db, const std::string& product) {
  VPOS_TRY_ASSIGN(Stmt * s, sql_prepare(db, "Read stock packaging",
                                        "SELECT package_child_product_id, unit, stock_base_qty_milli FROM products "
                                        "WHERE id = $1"));
  std::string current = product;
  for (int depth = 0; depth < 64; ++depth) {
    s->bind(1, current);
    VPOS_TRY_ASSIGN(bool row, sql_step(*s, "Read stock packaging"));
    if (!row) {
      s->reset();
      return std::optional<BaseStock>();
    }
    auto child = s->opt_text(0);
    BaseStock base{current, s->opt_text(1).value_or(""), s->opt_int64(2).value_or(0)};
    s->reset();
    if (!child) return depth == 0 ? std::optional<BaseStock>() : std::optional<BaseStock>(std::move(base));
    current = *child;
  }
  return std::optional<BaseStock>();
}

constexpr std::string_view kOrder[] = {"categories",
                                       "suppliers",
                                       "customers",
                                       "employees",
                                       "products",
                                       "product_barcodes",
                                       "customer_ledger",
                                       "shifts",
                                       "cash_movements",
                                       "sales",
                                       "sale_items",
                                       "sale_payments",
                                       "stock_movements",
                                       "purchases",
                                       "purchase_items",
                                       "purchase_returns",
                                       "purchase_return_items",
                                       "supplier_returns",
                                       "supplier_return_items",
                                       "supplier_payments",
                                       "supplier_payment_allocations"};

}  // namespace

std::span<const std::string_view> snapshot_import_order() { return kOrder; }

std::string lan_event_fingerprint(const LanEvent& e) {
  json a = json::array({e.origin_terminal_id, e.entity, e.record_id, e.op, e.payload, e.created_at});
  std::string text = canonical_json(a);
  return to_hex(sha256_of(text));
}

std::string lan_barcode_row_id(std::string_view product_id, std::string_view barcode) {
  const Sha256Digest d = Sha256().add(product_id).add(std::string_view("\0", 1)).add(barcode).finish();
  return "lan-" + to_hex(std::span(d).first(16));
}

Result<bool> apply_lan_events(StatementCache& db, const LanEvent& e, PackageTally* tally) {
  if (e.op != "upsert") return fail("Unsupported LAN sync operation: " + e.op);
  auto id = e.payload.is_object() ? e.payload.find("id") : e.payload.end();
  if (!e.payload.is_object() || id == e.payload.end() || !id->is_string() || id->get<std::string>() != e.record_id)
    return fail("LAN event record id does not match its payload");
  std::string payload_text;
  std::string fingerprint;
  try {
    payload_text = canonical_json(e.payload);
    fingerprint = lan_event_fingerprint(e);
  } catch (const json::exception& x) {
    return fail(std::string("Encode event payload: ") + x.what());
  }
  VPOS_TRY(sql_run(db, "Record LAN event receipt",
                   "INSERT INTO lan_sync_inbox (event_id, origin_terminal_id, payload_hash) VALUES ($1, $2, $3) "
                   "ON CONFLICT(event_id) DO NOTHING",
                   e.event_id, e.origin_terminal_id, fingerprint));
  if (sqlite3_changes(db.db()) == 0) {
    VPOS_TRY_ASSIGN(
        Stmt * seen,
        sql_row(db, "Read LAN event receipt",
                "SELECT origin_terminal_id, payload_hash FROM lan_sync_inbox WHERE event_id=$1", e.event_id));
    bool same = seen && seen->text(0) == e.origin_terminal_id && seen->text(1) == fingerprint;
    if (seen) seen->reset();
    if (!same) return fail("LAN event identity was reused with different data");
    return false;
  }
  VPOS_TRY(sql_run(db, "Record LAN event",
                   "INSERT OR IGNORE INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, "
                   "payload, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                   e.event_id, e.origin_terminal_id, e.entity, e.record_id, e.op, payload_text, e.created_at));
  if (sqlite3_changes(db.db()) == 0) return fail("LAN event identity conflicts with the local outbox");
  VPOS_TRY(route(db, e, tally));
  VPOS_TRY(sql_run(db, "Finish incoming LAN event", "DELETE FROM lan_sync_events WHERE event_id=$1", e.event_id));
  return true;
}

Result<> relay_lan_event(StatementCache& db, std::string_view local, const LanEvent& e) {
  std::string payload;
  try {
    payload = canonical_json(e.payload);
  } catch (const json::exception& x) {
    return fail(std::string("Encode relayed LAN event: ") + x.what());
  }
  return sql_run(db, "Queue LAN event for other registers",
                 "INSERT INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, payload, "
                 "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                 new_record_id(), local, e.entity, e.record_id, e.op, payload, e.created_at);
}

namespace {

// The own events prune_acked_lan_events deletes ($1: the local terminal id).
constexpr std::string_view kPrunableLanEvents =
    "origin_terminal_id = $1 AND (seq <= (SELECT MIN(last_acked_seq) FROM lan_sync_peers) OR (NOT EXISTS (SELECT 1 "
    "FROM lan_sync_peers) AND (EXISTS (SELECT 1 FROM products) OR EXISTS (SELECT 1 FROM sales) OR EXISTS (SELECT 1 "
    "FROM stock_movements) OR EXISTS (SELECT 1 FROM lan_sync_events AS later WHERE later.entity = "
    "lan_sync_events.entity AND later.record_id = lan_sync_events.record_id AND later.origin_terminal_id = "
    "lan_sync_events.origin_terminal_id AND later.seq > lan_sync_events.seq))))";

}  // namespace

Result<> prune_acked_lan_events(StatementCache& db, std::string_view local) {
  static const std::string sql = "DELETE FROM lan_sync_events WHERE " + std::string(kPrunableLanEvents);
  return sql_run(db, "Prune confirmed LAN events", sql, local);
}

Result<bool> lan_events_to_prune(StatementCache& db, std::string_view local) {
  static const std::string sql =
      "SELECT EXISTS (SELECT 1 FROM lan_sync_events WHERE " + std::string(kPrunableLanEvents) + ")";
  VPOS_TRY_ASSIGN(auto any, sql_int(db, "Read LAN events", sql, local));
  return any.value_or(0) != 0;
}

Result<LanSnapshotImport> LanSnapshotImport::begin(StatementCache& db) {
  if (auto r = sqlite_exec(db.db(), "PRAGMA defer_foreign_keys = ON"); !r)
    return wrap("Defer snapshot relationships", r.error());
  // A whole shop written in one transaction: with the default 2 MiB page
  // cache its pages go out to the WAL and are read back many times over.
  // 32 MiB, on a connection the caller closes after the import.
  (void)sqlite_exec(db.db(), "PRAGMA cache_size = -32768");
  // Own events before the import: everything above this mark that the
  // stock-movement trigger adds during the import is the host's history.
  auto mark = sqlite_query_int(db.db(), "SELECT COALESCE(MAX(seq), 0) FROM lan_sync_events");
  if (!mark) return wrap("Read LAN sync cursor", mark.error());
  return LanSnapshotImport(db, mark->value_or(0));
}

Result<LanSnapshotImport> LanSnapshotImport::begin_merge(StatementCache& db, PackageTally* tally) {
  auto import = begin(db);
  if (!import) return import;
  import->merge_ = true;
  import->tally_ = tally;
  return import;
}

Result<> LanSnapshotImport::rows(std::string_view table, const json& rows) {
  if (!rows.is_array()) return fail("Malformed " + std::string(table) + " row in sync payload");
  for (const json& row : rows) {
    if (merge_) {
      if (auto r = merge_row(table, row); !r) return r;
    } else if (auto r = upsert_replicated_row(*db_, table, row, true); !r) {
      return r;
    }
  }
  return {};
}

Result<> LanSnapshotImport::merge_row(std::string_view table, const json& row) {
  auto id = row.is_object() ? opt_text(row, "id") : std::nullopt;
  if (table == "products") {
    // A product known here keeps its stock: the movements bring what it
    // lacks. One new here comes with the sender's stock, which its
    // movements (inserted as they are) already explain.
    if (id) {
      VPOS_TRY_ASSIGN(auto known,
                      sql_int(*db_, "Check products row", "SELECT EXISTS(SELECT 1 FROM products WHERE id = $1)", *id));
      if (known.value_or(0) == 0) new_products_.insert(*id);
    }
    return upsert_replicated_row(*db_, table, row, false);
  }
  if (table == "stock_movements") {
    auto product = row.is_object() ? opt_text(row, "product_id") : std::nullopt;
    if (!product || !new_products_.contains(*product)) return apply_stock_movement(*db_, row, tally_);
  }
  if (table == "customers" && id) customers_.push_back(*id);
  return upsert_replicated_row(*db_, table, row, true);
}

Result<> LanSnapshotImport::finish() {
  if (merge_) {
    // A new package over a base product known here counts its packages of
    // this register's base stock.
    for (const std::string& id : new_products_) {
      VPOS_TRY_ASSIGN(auto base, family_base(*db_, id));
      if (!base || new_products_.contains(base->id)) continue;
      PackageTally::Cause cause{"stock_count", std::nullopt, std::nullopt, lan_now()};
      if (auto r = propagate_base_stock(*db_, base->id, base->stock, base->unit, tally_, &cause); !r) return r;
    }
    // Balances follow the merged ledger, and numbers this register gave out
    // before are not given out again.
    for (const std::string& id : customers_)
      if (auto r = reconcile_customer(*db_, id, "Reconcile customer balance"); !r) return r;
    if (auto r = raise_document_counters(db_->db()); !r) return r;
  }
  return sql_run(*db_, "Drop imported stock history",
                 "DELETE FROM lan_sync_events WHERE seq > $1 AND entity = 'stock_movement' AND origin_terminal_id = "
                 "COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy')",
                 mark_);
}

Result<> import_lan_snapshot(StatementCache& db, const json& tables) {
  VPOS_TRY_ASSIGN(auto import, LanSnapshotImport::begin(db));
  for (std::string_view table : kOrder) {
    auto it = tables.find(std::string(table));
    if (it == tables.end()) continue;
    if (auto r = import.rows(table, *it); !r) return r;
  }
  return import.finish();
}

}  // namespace vpos
