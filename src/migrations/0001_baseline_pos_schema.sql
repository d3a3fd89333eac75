-- baseline POS schema
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE products (
  id TEXT PRIMARY KEY,
  sku TEXT NOT NULL UNIQUE,
  barcode TEXT UNIQUE,
  scale_prefix TEXT,
  title TEXT NOT NULL,
  category_id TEXT REFERENCES categories(id) ON DELETE SET NULL,
  cost_price INTEGER NOT NULL DEFAULT 0,
  selling_price INTEGER NOT NULL DEFAULT 0,
  tax_rate_bp INTEGER NOT NULL DEFAULT 0,
  stock_qty_milli INTEGER NOT NULL DEFAULT 0,
  low_stock_threshold INTEGER NOT NULL DEFAULT 0,
  unit TEXT NOT NULL DEFAULT 'piece' CHECK (unit IN ('piece','kg','meter','liter')),
  is_scale_item INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_products_barcode ON products(barcode) WHERE barcode IS NOT NULL;
CREATE INDEX idx_products_category ON products(category_id);
CREATE INDEX idx_products_title ON products(title);

CREATE VIRTUAL TABLE products_fts USING fts5(title, sku, barcode, content='products', content_rowid='rowid');

CREATE TRIGGER products_ai AFTER INSERT ON products BEGIN
  INSERT INTO products_fts(rowid, title, sku, barcode) VALUES (new.rowid, new.title, new.sku, new.barcode);
END;

CREATE TRIGGER products_ad AFTER DELETE ON products BEGIN
  INSERT INTO products_fts(products_fts, rowid, title, sku, barcode) VALUES ('delete', old.rowid, old.title, old.sku, old.barcode);
END;

CREATE TRIGGER products_au AFTER UPDATE ON products BEGIN
  INSERT INTO products_fts(products_fts, rowid, title, sku, barcode) VALUES ('delete', old.rowid, old.title, old.sku, old.barcode);
  INSERT INTO products_fts(rowid, title, sku, barcode) VALUES (new.rowid, new.title, new.sku, new.barcode);
END;

CREATE TABLE stock_movements (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(id),
  delta_milli INTEGER NOT NULL,
  reason TEXT NOT NULL CHECK (reason IN ('sale','sale_void','purchase','manual_adjust','stock_count','shift_open')),
  reference_id TEXT,
  employee_id TEXT,
  created_at TEXT NOT NULL,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_stock_moves_product ON stock_movements(product_id, created_at);

CREATE TABLE customers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  phone TEXT UNIQUE,
  loyalty_points INTEGER NOT NULL DEFAULT 0,
  credit_limit INTEGER NOT NULL DEFAULT 0,
  balance INTEGER NOT NULL DEFAULT 0,
  notes TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE customer_ledger (
  id TEXT PRIMARY KEY,
  customer_id TEXT NOT NULL REFERENCES customers(id),
  delta INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('sale_charge','payment','adjustment')),
  reference_id TEXT,
  employee_id TEXT,
  note TEXT,
  created_at TEXT NOT NULL,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_ledger_customer ON customer_ledger(customer_id, created_at);

CREATE TABLE employees (
  id TEXT PRIMARY KEY,
  full_name TEXT NOT NULL,
  pin_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('cashier','supervisor','manager','admin')),
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE permissions (
  key TEXT PRIMARY KEY,
  min_role TEXT NOT NULL CHECK (min_role IN ('cashier','supervisor','manager','admin'))
);

CREATE TABLE shifts (
  id TEXT PRIMARY KEY,
  employee_id TEXT NOT NULL REFERENCES employees(id),
  opened_at TEXT NOT NULL,
  closed_at TEXT,
  opening_float INTEGER NOT NULL,
  expected_cash INTEGER,
  counted_cash INTEGER,
  variance INTEGER,
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open','closed')),
  x_report_json TEXT,
  z_report_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE cash_movements (
  id TEXT PRIMARY KEY,
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  amount INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('cash_in','cash_out','sale_cash','change_due','payout')),
  reason TEXT,
  employee_id TEXT,
  created_at TEXT NOT NULL,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_cash_moves_shift ON cash_movements(shift_id);

CREATE TABLE sales (
  id TEXT PRIMARY KEY,
  receipt_no INTEGER NOT NULL,
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  customer_id TEXT REFERENCES customers(id),
  subtotal INTEGER NOT NULL,
  discount_total INTEGER NOT NULL DEFAULT 0,
  tax_total INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'completed' CHECK (status IN ('completed','voided','refunded')),
  void_reason TEXT,
  voided_by TEXT,
  note TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX idx_sales_receipt ON sales(receipt_no);
CREATE INDEX idx_sales_shift ON sales(shift_id);
CREATE INDEX idx_sales_created ON sales(created_at);
CREATE INDEX idx_sales_sync ON sales(is_synced) WHERE is_synced = 0;

CREATE TABLE sale_items (
  id TEXT PRIMARY KEY,
  sale_id TEXT NOT NULL REFERENCES sales(id) ON DELETE CASCADE,
  product_id TEXT REFERENCES products(id),
  title_snapshot TEXT NOT NULL,
  qty_milli INTEGER NOT NULL,
  unit_price INTEGER NOT NULL,
  line_discount INTEGER NOT NULL DEFAULT 0,
  tax_rate_bp INTEGER NOT NULL DEFAULT 0,
  tax_amount INTEGER NOT NULL DEFAULT 0,
  line_total INTEGER NOT NULL,
  is_weight_line INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_sale_items_sale ON sale_items(sale_id);

CREATE TABLE sale_payments (
  id TEXT PRIMARY KEY,
  sale_id TEXT NOT NULL REFERENCES sales(id) ON DELETE CASCADE,
  method TEXT NOT NULL CHECK (method IN ('cash','card','wallet','credit')),
  amount INTEGER NOT NULL,
  tendered INTEGER,
  change_given INTEGER DEFAULT 0,
  reference TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_payments_sale ON sale_payments(sale_id);

CREATE TABLE held_sales (
  id TEXT PRIMARY KEY,
  label TEXT,
  cart_json TEXT NOT NULL,
  employee_id TEXT NOT NULL,
  shift_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE sync_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity TEXT NOT NULL CHECK (entity IN ('sale','product','customer','shift','employee','category')),
  record_id TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('upsert','delete')),
  payload TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  enqueued_at TEXT NOT NULL
);
CREATE UNIQUE INDEX idx_outbox_entity ON sync_outbox(entity, record_id, op);

CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  employee_id TEXT,
  action TEXT NOT NULL,
  details TEXT,
  created_at TEXT NOT NULL
);

INSERT INTO permissions (key, min_role) VALUES
  ('void_item', 'supervisor'),
  ('cart_discount', 'cashier'),
  ('line_discount', 'cashier'),
  ('price_override', 'supervisor'),
  ('view_reports', 'manager'),
  ('open_drawer', 'supervisor'),
  ('manage_inventory', 'manager'),
  ('close_shift', 'cashier'),
  ('z_report', 'manager'),
  ('manage_employees', 'admin');
