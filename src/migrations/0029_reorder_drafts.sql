-- save editable local purchase order drafts
CREATE TABLE reorder_drafts (
  id TEXT PRIMARY KEY,
  supplier_id TEXT REFERENCES suppliers(id),
  note TEXT NOT NULL DEFAULT '',
  lines_json TEXT NOT NULL,
  created_by TEXT NOT NULL REFERENCES employees(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_reorder_drafts_updated ON reorder_drafts(updated_at DESC);
