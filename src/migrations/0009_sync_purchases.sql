-- sync purchase receiving records
CREATE TABLE sync_outbox_v9 (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity TEXT NOT NULL CHECK (entity IN ('sale','product','customer','shift','employee','category','purchase')),
  record_id TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('upsert','delete')),
  payload TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  enqueued_at TEXT NOT NULL
);
INSERT INTO sync_outbox_v9 (id, entity, record_id, op, payload, attempts, last_error, enqueued_at)
  SELECT id, entity, record_id, op, payload, attempts, last_error, enqueued_at FROM sync_outbox;
DROP TABLE sync_outbox;
ALTER TABLE sync_outbox_v9 RENAME TO sync_outbox;
CREATE UNIQUE INDEX idx_outbox_entity ON sync_outbox(entity, record_id, op);
