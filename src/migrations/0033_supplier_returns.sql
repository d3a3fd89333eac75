-- supplier stock returns without a purchase receipt
CREATE TABLE supplier_returns (
  id TEXT PRIMARY KEY,
  return_no INTEGER NOT NULL,
  supplier_id TEXT NOT NULL REFERENCES suppliers(id),
  supplier_name TEXT NOT NULL,
  terminal_id TEXT NOT NULL,
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  reason TEXT NOT NULL CHECK (TRIM(reason) <> ''),
  supplier_reference TEXT,
  inventory_value INTEGER NOT NULL CHECK (typeof(inventory_value) = 'integer' AND inventory_value BETWEEN 0 AND 9007199254740991),
  status TEXT NOT NULL DEFAULT 'completed' CHECK (status IN ('completed','voided')),
  void_reason TEXT,
  voided_by TEXT REFERENCES employees(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0,
  UNIQUE (terminal_id, return_no)
);
CREATE INDEX idx_supplier_returns_supplier ON supplier_returns(supplier_id, created_at);
CREATE INDEX idx_supplier_returns_sync ON supplier_returns(is_synced) WHERE is_synced = 0;

CREATE TABLE supplier_return_items (
  id TEXT PRIMARY KEY,
  return_id TEXT NOT NULL REFERENCES supplier_returns(id),
  product_id TEXT NOT NULL REFERENCES products(id),
  title_snapshot TEXT NOT NULL,
  unit TEXT NOT NULL CHECK (unit IN ('piece','kg','meter','liter')),
  qty_milli INTEGER NOT NULL CHECK (typeof(qty_milli) = 'integer' AND qty_milli BETWEEN 1 AND 9007199254740991),
  unit_cost INTEGER NOT NULL CHECK (typeof(unit_cost) = 'integer' AND unit_cost BETWEEN 0 AND 9007199254740991),
  line_total INTEGER NOT NULL CHECK (typeof(line_total) = 'integer' AND line_total BETWEEN 0 AND 9007199254740991),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_supplier_return_items_return ON supplier_return_items(return_id);
CREATE INDEX idx_supplier_return_items_product ON supplier_return_items(product_id);
