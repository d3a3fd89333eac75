-- managed CSV import undo snapshots
CREATE TABLE IF NOT EXISTS csv_import_snapshots (
  id TEXT PRIMARY KEY,
  snapshot_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
