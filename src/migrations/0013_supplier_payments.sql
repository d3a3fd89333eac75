-- supplier payment tracking and payable terms
ALTER TABLE suppliers ADD COLUMN payment_terms_days INTEGER NOT NULL DEFAULT 0 CHECK (payment_terms_days >= 0);
ALTER TABLE purchases ADD COLUMN supplier_reference TEXT;
ALTER TABLE purchases ADD COLUMN due_at TEXT;

CREATE TABLE supplier_payments (
  id TEXT PRIMARY KEY,
  supplier_id TEXT NOT NULL REFERENCES suppliers(id),
  amount INTEGER NOT NULL CHECK (amount > 0),
  method TEXT NOT NULL CHECK (method IN ('cash','bank_transfer','other')),
  shift_id TEXT REFERENCES shifts(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  reference TEXT,
  note TEXT,
  status TEXT NOT NULL DEFAULT 'completed' CHECK (status IN ('completed','voided')),
  void_reason TEXT,
  voided_by TEXT REFERENCES employees(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_supplier_payments_supplier ON supplier_payments(supplier_id, created_at);
CREATE INDEX idx_supplier_payments_sync ON supplier_payments(is_synced) WHERE is_synced = 0;

CREATE TABLE supplier_payment_allocations (
  id TEXT PRIMARY KEY,
  payment_id TEXT NOT NULL REFERENCES supplier_payments(id) ON DELETE CASCADE,
  purchase_id TEXT NOT NULL REFERENCES purchases(id),
  amount INTEGER NOT NULL CHECK (amount > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_supplier_payment_allocations_payment ON supplier_payment_allocations(payment_id);
CREATE INDEX idx_supplier_payment_allocations_purchase ON supplier_payment_allocations(purchase_id);

INSERT INTO permissions (key, min_role) VALUES ('manage_supplier_payments', 'manager');

CREATE TABLE sync_outbox_v13 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity TEXT NOT NULL CHECK (entity IN ('sale','product','customer','shift','employee','category','purchase','supplier','supplier_payment')),
  record_id TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('upsert','delete')),
  payload TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  enqueued_at TEXT NOT NULL
);
INSERT INTO sync_outbox_v13 (id, entity, record_id, op, payload, attempts, last_error, enqueued_at)
  SELECT id, entity, record_id, op, payload, attempts, last_error, enqueued_at FROM sync_outbox;
DROP TABLE sync_outbox;
ALTER TABLE sync_outbox_v13 RENAME TO sync_outbox;
CREATE UNIQUE INDEX idx_outbox_entity ON sync_outbox(entity, record_id, op);
