-- reversible purchase receiving archive history
ALTER TABLE purchases ADD COLUMN archived_at TEXT;
ALTER TABLE purchases ADD COLUMN archived_by TEXT REFERENCES employees(id);
CREATE INDEX idx_purchases_archive ON purchases(archived_at, created_at);
