-- supplier purchase returns
CREATE TABLE purchase_returns (
  id TEXT PRIMARY KEY,
  return_no INTEGER NOT NULL UNIQUE,
  purchase_id TEXT NOT NULL REFERENCES purchases(id),
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  reason TEXT NOT NULL,
  total INTEGER NOT NULL CHECK (total >= 0),
  status TEXT NOT NULL DEFAULT 'completed' CHECK (status IN ('completed','voided')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_purchase_returns_purchase ON purchase_returns(purchase_id, created_at);
CREATE INDEX idx_purchase_returns_sync ON purchase_returns(is_synced) WHERE is_synced = 0;

CREATE TABLE purchase_return_items (
  id TEXT PRIMARY KEY,
  return_id TEXT NOT NULL REFERENCES purchase_returns(id) ON DELETE CASCADE,
  purchase_item_id TEXT NOT NULL REFERENCES purchase_items(id),
  product_id TEXT NOT NULL REFERENCES products(id),
  title_snapshot TEXT NOT NULL,
  qty_milli INTEGER NOT NULL CHECK (qty_milli > 0),
  unit_cost INTEGER NOT NULL CHECK (unit_cost >= 0),
  line_total INTEGER NOT NULL CHECK (line_total >= 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_purchase_return_items_return ON purchase_return_items(return_id);
CREATE INDEX idx_purchase_return_items_item ON purchase_return_items(purchase_item_id);

CREATE TABLE stock_movements_v11 (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(id),
  delta_milli INTEGER NOT NULL,
  reason TEXT NOT NULL CHECK (reason IN ('sale','sale_void','purchase','purchase_void','purchase_return','manual_adjust','stock_count','shift_open')),
  reference_id TEXT,
  employee_id TEXT,
  created_at TEXT NOT NULL,
  is_synced INTEGER NOT NULL DEFAULT 0
);
INSERT INTO stock_movements_v11 (id, product_id, delta_milli, reason, reference_id, employee_id, created_at, is_synced)
  SELECT id, product_id, delta_milli, reason, reference_id, employee_id, created_at, is_synced FROM stock_movements;
DROP TABLE stock_movements;
ALTER TABLE stock_movements_v11 RENAME TO stock_movements;
CREATE INDEX idx_stock_moves_product ON stock_movements(product_id, created_at);
