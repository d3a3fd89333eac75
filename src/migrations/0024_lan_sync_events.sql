-- durable replication log for peer synchronization
CREATE TABLE lan_sync_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  origin_terminal_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  record_id TEXT NOT NULL,
  op TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_lan_sync_events_origin ON lan_sync_events(origin_terminal_id, seq);

CREATE TRIGGER sync_outbox_lan_insert AFTER INSERT ON sync_outbox BEGIN
  INSERT INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, payload, created_at)
  VALUES (lower(hex(randomblob(16))),
          COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy'),
          NEW.entity, NEW.record_id, NEW.op, NEW.payload, NEW.enqueued_at);
END;

CREATE TRIGGER sync_outbox_lan_update AFTER UPDATE OF payload, enqueued_at ON sync_outbox BEGIN
  INSERT INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, payload, created_at)
  VALUES (lower(hex(randomblob(16))),
          COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy'),
          NEW.entity, NEW.record_id, NEW.op, NEW.payload, NEW.enqueued_at);
END;

CREATE TRIGGER stock_movements_lan_insert AFTER INSERT ON stock_movements
WHEN NOT EXISTS (SELECT 1 FROM lan_sync_events WHERE entity = 'stock_movement' AND record_id = NEW.id)
BEGIN
  INSERT INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, payload, created_at)
  VALUES (lower(hex(randomblob(16))),
          COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy'),
          'stock_movement', NEW.id, 'upsert',
          json_object('id', NEW.id, 'product_id', NEW.product_id, 'delta_milli', NEW.delta_milli,
                      'reason', NEW.reason, 'reference_id', NEW.reference_id,
                      'employee_id', NEW.employee_id, 'created_at', NEW.created_at),
          NEW.created_at);
END;

INSERT INTO lan_sync_events (event_id, origin_terminal_id, entity, record_id, op, payload, created_at)
  SELECT lower(hex(randomblob(16))),
         COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy'),
         entity, record_id, op, payload, enqueued_at
    FROM sync_outbox
   ORDER BY id;
