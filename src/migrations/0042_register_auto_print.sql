-- optional automatic receipt printing per register
ALTER TABLE store_registers ADD COLUMN auto_print_receipt INTEGER NOT NULL DEFAULT 1 CHECK (auto_print_receipt IN (0, 1));

DROP TRIGGER local_sale_receipt_job;
CREATE TRIGGER local_sale_receipt_job AFTER INSERT ON sales
WHEN NEW.status IN ('completed','refunded')
 AND NEW.terminal_id = COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy')
 AND (EXISTS (SELECT 1 FROM store_registers WHERE id = NEW.terminal_id AND printer_enabled = 1)
      OR (NOT EXISTS (SELECT 1 FROM store_registers)
          AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'printer_target'), '')) <> ''))
BEGIN
  INSERT INTO receipt_print_jobs (sale_id, status, attempts, created_at, updated_at)
  VALUES (NEW.id,
          CASE WHEN CAST(COALESCE((SELECT auto_print_receipt FROM store_registers WHERE id = NEW.terminal_id),
                                  (SELECT value FROM settings WHERE key = 'auto_print_receipt'),
                                  '1') AS INTEGER) = 0
               THEN 'cancelled' ELSE 'pending' END,
          0, NEW.created_at, NEW.created_at);
END;
