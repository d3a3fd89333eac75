-- inventory purchase receiving
CREATE TABLE purchases (
  id TEXT PRIMARY KEY,
  purchase_no INTEGER NOT NULL UNIQUE,
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  supplier_name TEXT NOT NULL,
  subtotal INTEGER NOT NULL,
  total INTEGER NOT NULL,
  note TEXT,
  status TEXT NOT NULL DEFAULT 'received' CHECK (status IN ('received','voided')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_purchases_shift ON purchases(shift_id, created_at);
CREATE INDEX idx_purchases_supplier ON purchases(supplier_name, created_at);
CREATE INDEX idx_purchases_sync ON purchases(is_synced) WHERE is_synced = 0;

CREATE TABLE purchase_items (
  id TEXT PRIMARY KEY,
  purchase_id TEXT NOT NULL REFERENCES purchases(id) ON DELETE CASCADE,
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
CREATE INDEX idx_purchase_items_purchase ON purchase_items(purchase_id);
CREATE INDEX idx_purchase_items_product ON purchase_items(product_id, created_at);
