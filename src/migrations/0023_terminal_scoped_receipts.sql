-- terminal-scoped shifts and receipts for multi-register stores
ALTER TABLE shifts ADD COLUMN terminal_id TEXT NOT NULL DEFAULT 'legacy';
ALTER TABLE sales ADD COLUMN terminal_id TEXT NOT NULL DEFAULT 'legacy';
DROP INDEX idx_sales_receipt;
CREATE UNIQUE INDEX idx_sales_receipt_terminal ON sales(terminal_id, receipt_no);
CREATE INDEX idx_shifts_terminal_status ON shifts(terminal_id, status, opened_at);
INSERT OR IGNORE INTO settings (key, value) VALUES ('terminal_id', 'legacy');
INSERT OR IGNORE INTO settings (key, value) VALUES ('terminal_hardware_uid', '');
INSERT OR IGNORE INTO settings (key, value) VALUES ('terminal_code', '0');
