#include "lan_sync/apply_events.hpp"


#include <cstdio>
#include <limits>

#include "common/document_counters.hpp"
#include "common/hex.hpp"
#include "common/ids.hpp"
#include "common/sha256.hpp"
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
    VPOS_TRY_ASSIGN(
        auto up,
        lan_stmt(db, "UPDATE products SET stock_qty_milli=$1, stock_base_qty_milli=$2, is_synced=0 WHERE id=$3",
                 "Reconcile base stock quantity"));
    up->bind(1, piece).bind(2, new_base).bind(3, current);
    if (auto r = up->run(); !r) return wrap("Reconcile base stock quantity", r.error());
    if (tally && factor != 1 && piece != current_count) {
      PackageTally::Change& c = tally->packages[current];
      c.count += piece - current_count;
      if (cause) c.cause = *cause;
    }
    VPOS_TRY_ASSIGN(auto pkg, lan_stmt(db,
                                   "SELECT id, unit, package_child_qty_milli, stock_qty_milli FROM products "
                                   "WHERE package_child_product_id = $1 AND deleted_at IS NULL",
                                   "Read stock packaging"));
    pkg->bind(1, current);
    auto row = pkg->step();
    if (!row) return wrap("Read stock packaging", row.error());
    if (!*row) return {};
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
  if (d->is_number_unsigned() && d->get<uint64_t>() > uint64_t(kSafe)) return fail("Stock movement quantity is too large");
  int64_t delta = d->is_number_unsigned() ? int64_t(d->get<uint64_t>()) : d->get<int64_t>();
  if (delta > kSafe || delta < -kSafe) return fail("Stock movement quantity is too large");
  auto reason = opt_text(p, "reason");
  if (!reason) return fail("Stock movement is missing reason");
  auto reference = opt_text(p, "reference_id");
  auto employee = opt_text(p, "employee_id");
  auto created = opt_text(p, "created_at");
  if (!created) return fail("Stock movement is missing timestamp");

  VPOS_TRY_ASSIGN(auto ins, lan_stmt(db,
                                 "INSERT INTO stock_movements (id, product_id, delta_milli, reason, reference_id, employee_id, "
                                 "created_at, is_synced) VALUES ($1, $2, $3, $4, $5, $6, $7, 1) ON CONFLICT(id) DO NOTHING",
                                 "Apply stock movement"));
  ins->bind(1, *id).bind(2, *product).bind(3, delta).bind(4, *reason).bind(5, reference).bind(6, employee).bind(7, *created);
  if (auto r = ins->run(); !r) return wrap("Apply stock movement", r.error());
  if (sqlite3_changes(db.db()) == 0) {
    VPOS_TRY_ASSIGN(auto known, lan_stmt(db,
                                     "SELECT product_id, delta_milli, reason, reference_id, employee_id, created_at "
                                     "FROM stock_movements WHERE id=$1",
                                     "Read recorded stock movement"));
    known->bind(1, *id);
    auto row = known->step();
    if (!row) return wrap("Read recorded stock movement", row.error());
    bool same = *row && known->opt_text(0) == product && known->opt_int64(1) == delta &&
                known->opt_text(2) == reason && known->opt_text(3) == reference &&
                known->opt_text(4) == employee && known->opt_text(5) == created;
    known->reset();
    if (!same) return fail("Stock movement identity was reused with different data");
    return {};
  }
  VPOS_TRY_ASSIGN(auto prod,
                  lan_stmt(db, "SELECT stock_base_qty_milli, package_child_product_id, unit FROM products WHERE id=$1",
                           "Read stock product"));
  prod->bind(1, *product);
  auto row = prod->step();
  if (!row) return wrap("Read stock product", row.error());
  if (!*row) return fail("Read stock product: no product " + *product);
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
    VPOS_TRY_ASSIGN(auto s, lan_stmt(db,
                                     "INSERT INTO stock_movements (id, product_id, delta_milli, reason, reference_id, employee_id, "
                                     "created_at, is_synced) VALUES ($1, $2, $3, $4, $5, $6, $7, 0)",
                                     "Record merged package count"));
    s->bind(1, new_record_id()).bind(2, package).bind(3, missing).bind(4, change.cause.reason)
        .bind(5, change.cause.reference).bind(6, change.cause.employee).bind(7, change.cause.created_at);
    if (auto r = s->run(); !r) return wrap("Record merged package count", r.error());
  }
  tally.packages.clear();
  return {};
}

namespace {

Result<> reconcile_customer(StatementCache& db, const std::string& customer, const char* label) {
  VPOS_TRY_ASSIGN(auto s, lan_stmt(db,
                               "UPDATE customers SET balance = COALESCE((SELECT SUM(delta) FROM customer_ledger "
                               "WHERE customer_id = $1), 0) WHERE id = $1",
                               label));
  s->bind(1, customer);
  if (auto r = s->run(); !r) return wrap(label, r.error());
  return {};
}

// The product's barcodes this register lacks, each a product_barcodes row
// whose id both registers derive alike.
Result<> write_product_barcodes(StatementCache& db, const LanEvent& e) {
  auto it = e.payload.find("barcodes");
  if (it == e.payload.end() || !it->is_array()) return {};
  for (const json& code : *it) {
    if (!code.is_string()) continue;
    const std::string& barcode = code.get_ref<const std::string&>();
    VPOS_TRY_ASSIGN(auto exists,
                    lan_stmt(db, "SELECT EXISTS(SELECT 1 FROM product_barcodes WHERE product_id=$1 AND barcode=$2)",
                             "Check product barcode"));
    exists->bind(1, e.record_id).bind(2, barcode);
    auto row = exists->step();
    if (!row) return wrap("Check product barcode", row.error());
    bool known = *row && exists->int64(0) != 0;
    exists->reset();
    if (known) continue;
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
  VPOS_TRY_ASSIGN(auto s, lan_stmt(db,
                                   "SELECT package_child_product_id, unit, stock_base_qty_milli FROM products WHERE id = $1",
                                   "Read stock packaging"));
  std::string current = product;
  for (int depth = 0; depth < 64; ++depth) {
    s->bind(1, current);
    auto row = s->step();
    if (!row) return wrap("Read stock packaging", row.error());
    if (!*row) {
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

constexpr std::string_view kOrder[] = {
    "categories",       "suppliers",       "customers",     "employees",        "products",
    "product_barcodes", "customer_ledger", "shifts",        "cash_movements",   "sales",
    "sale_items",       "sale_payments",   "stock_movements", "purchases",      "purchase_items",
    "purchase_returns", "purchase_return_items", "supplier_returns", "supplier_return_items",
    "supplier_payments", "supplier_payment_allocations"};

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
  VPOS_TRY_ASSIGN(auto inbox, lan_stmt(db,
                                   "INSERT INTO lan_sync_inbox (event_id, origin_terminal_id, payload_hash) VALUES ($1, $2, $3) "
                                   "ON CONFLICT(event_id) DO NOTHING",
                                   "Record LAN event receipt"));
  inbox->bind(1, e.event_id).bind(2, e.origin_terminal_id).bind(3, fingerprint);
  if (auto r = inbox->run(); !r) return wrap("Record LAN event receipt", r.error());
  if (sqlite3_changes(db.db()) == 0) {
    VPOS_TRY_ASSIGN(auto seen,
                    lan_stmt(db, "SELECT origin_terminal_id, payload_hash FROM lan_sync_inbox WHERE event_id=$1",
                             "Read LAN event receipt"));
    seen->bind(1, e.event_id);
    auto row = seen->step();
    if (!row) return wrap("Read LAN event receipt", row.error());
    bool same = *row && seen->text(0) == e.origin_terminal_id && seen->text(1) == fingerprint;
    seen->reset();
    if (!same) return fail("LAN event identity was reused with different data");
    return false;
  }
  VPOS_TRY_ASSIGN(auto hold, lan_stmt(db,
                                  "INSERT OR IGNORE INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, "
                                  "payload, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                                  "Record LAN event"));
  hold->bind(1, e.event_id).bind(2, e.origin_terminal_id).bind(3, e.entity).bind(4, e.record_id).bind(5, e.op)
      .bind(6, payload_text).bind(7, e.created_at);
  if (auto r = hold->run(); !r) return wrap("Record LAN event", r.error());
  if (sqlite3_changes(db.db()) == 0) return fail("LAN event identity conflicts with the local outbox");
  VPOS_TRY(route(db, e, tally));
  VPOS_TRY_ASSIGN(auto done,
                  lan_stmt(db, "DELETE FROM lan_sync_events WHERE event_id=$1", "Finish incoming LAN event"));
  done->bind(1, e.event_id);
  if (auto r = done->run(); !r) return wrap("Finish incoming LAN event", r.error());
  return true;
}

Result<> relay_lan_event(StatementCache& db, std::string_view local, const LanEvent& e) {
  std::string payload;
  try {
    payload = canonical_json(e.payload);
  } catch (const json::exception& x) {
    return fail(std::string("Encode relayed LAN event: ") + x.what());
  }
  VPOS_TRY_ASSIGN(auto s, lan_stmt(db,
                               "INSERT INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, payload, "
                               "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                               "Queue LAN event for other registers"));
  s->bind(1, new_record_id()).bind(2, local).bind(3, e.entity).bind(4, e.record_id).bind(5, e.op).bind(6, payload)
      .bind(7, e.created_at);
  if (auto r = s->run(); !r) return wrap("Queue LAN event for other registers", r.error());
  return {};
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
  VPOS_TRY_ASSIGN(auto s, lan_stmt(db, sql, "Prune confirmed LAN events"));
  s->bind(1, local);
  if (auto r = s->run(); !r) return wrap("Prune confirmed LAN events", r.error());
  return {};
}

Result<bool> lan_events_to_prune(StatementCache& db, std::string_view local) {
  static const std::string sql =
      "SELECT EXISTS (SELECT 1 FROM lan_sync_events WHERE " + std::string(kPrunableLanEvents) + ")";
  VPOS_TRY_ASSIGN(auto s, lan_stmt(db, sql, "Read LAN events"));
  s->bind(1, local);
  auto row = s->step();
  if (!row) return wrap("Read LAN events", row.error());
  const bool any = *row && s->int64(0) != 0;
  s->reset();
  return any;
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
                      lan_stmt(*db_, "SELECT EXISTS(SELECT 1 FROM products WHERE id = $1)", "Check products row"));
      known->bind(1, *id);
      auto r = known->step();
      if (!r) return wrap("Check products row", r.error());
      if (known->int64(0) == 0) new_products_.insert(*id);
      known->reset();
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
      if (auto r = propagate_base_stock(*db_, base->id, base->stock, base->unit, tally_, &cause); !r)
        return r;
    }
    // Balances follow the merged ledger, and numbers this register gave out
    // before are not given out again.
    for (const std::string& id : customers_)
      if (auto r = reconcile_customer(*db_, id, "Reconcile customer balance"); !r) return r;
    if (auto r = raise_document_counters(db_->db()); !r) return r;
  }
  VPOS_TRY_ASSIGN(auto drop, lan_stmt(*db_,
                                      "DELETE FROM lan_sync_events WHERE seq > $1 AND entity = 'stock_movement' AND "
                                      "origin_terminal_id = COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy')",
                                      "Drop imported stock history"));
  drop->bind(1, mark_);
  if (auto r = drop->run(); !r) return wrap("Drop imported stock history", r.error());
  return {};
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
