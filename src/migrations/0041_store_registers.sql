-- central store register identities and atomic command receipts
CREATE TABLE store_registers (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  terminal_code INTEGER NOT NULL UNIQUE CHECK (terminal_code BETWEEN 1 AND 9999),
  credential_hash TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  receipt_counter TEXT NOT NULL DEFAULT '0',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  printer_enabled INTEGER NOT NULL DEFAULT 0 CHECK (printer_enabled IN (0, 1))
);

CREATE TABLE store_operations (
  id TEXT PRIMARY KEY,
  register_id TEXT NOT NULL REFERENCES store_registers(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  command TEXT NOT NULL,
  request_json TEXT NOT NULL,
  result_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'completed' CHECK (status IN ('completed','canceled')),
  created_at TEXT NOT NULL
);
CREATE INDEX idx_store_operations_register ON store_operations(register_id, created_at);

DROP TRIGGER local_sale_receipt_job;
CREATE TRIGGER local_sale_receipt_job AFTER INSERT ON sales
WHEN NEW.status IN ('completed','refunded')
 AND NEW.terminal_id = COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy')
 AND (EXISTS (SELECT 1 FROM store_registers WHERE id = NEW.terminal_id AND printer_enabled = 1)
      OR (NOT EXISTS (SELECT 1 FROM store_registers)
          AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'printer_target'), '')) <> ''))
BEGIN
  INSERT INTO receipt_print_jobs (sale_id, status, attempts, created_at, updated_at)
  VALUES (NEW.id, 'pending', 0, NEW.created_at, NEW.created_at);
END;
