-- queue local receipt printing in the sale transaction
CREATE TABLE receipt_print_jobs (
  sale_id TEXT PRIMARY KEY REFERENCES sales(id),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','printing','sent','needs_review','cancelled')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_receipt_print_jobs_status ON receipt_print_jobs(status, updated_at DESC);

CREATE TRIGGER local_sale_receipt_job AFTER INSERT ON sales
WHEN NEW.status IN ('completed','refunded')
 AND NEW.terminal_id = COALESCE((SELECT value FROM settings WHERE key = 'terminal_id'), 'legacy')
 AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'printer_target'), '')) <> ''
BEGIN
  INSERT INTO receipt_print_jobs (sale_id, status, attempts, created_at, updated_at)
  VALUES (NEW.id, 'pending', 0, NEW.created_at, NEW.created_at);
END;

CREATE TRIGGER cancel_voided_receipt_job AFTER UPDATE OF status ON sales
WHEN NEW.status = 'voided'
BEGIN
  UPDATE receipt_print_jobs
     SET status = 'cancelled', updated_at = NEW.updated_at
   WHERE sale_id = NEW.id AND status IN ('pending','printing','needs_review');
END;
