-- supplier master data
CREATE TABLE suppliers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  phone TEXT,
  address TEXT,
  notes TEXT,
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  is_synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_suppliers_active ON suppliers(active, name);
CREATE INDEX idx_suppliers_sync ON suppliers(is_synced) WHERE is_synced = 0;

ALTER TABLE purchases ADD COLUMN supplier_id TEXT REFERENCES suppliers(id) ON DELETE SET NULL;

INSERT INTO permissions (key, min_role) VALUES ('manage_suppliers', 'manager');

CREATE TABLE sync_outbox_v10 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity TEXT NOT NULL CHECK (entity IN ('sale','product','customer','shift','employee','category','purchase','supplier')),
  record_id TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('upsert','delete')),
  payload TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  enqueued_at TEXT NOT NULL
);
INSERT INTO sync_outbox_v10 (id, entity, record_id, op, payload, attempts, last_error, enqueued_at)
  SELECT id, entity, record_id, op, payload, attempts, last_error, enqueued_at FROM sync_outbox;
DROP TABLE sync_outbox;
ALTER TABLE sync_outbox_v10 RENAME TO sync_outbox;
CREATE UNIQUE INDEX idx_outbox_entity ON sync_outbox(entity, record_id, op);
