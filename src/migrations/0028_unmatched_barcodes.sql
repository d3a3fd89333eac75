-- queue unrecognized checkout barcodes for catalog review
CREATE TABLE unmatched_barcodes (
  barcode TEXT PRIMARY KEY,
  scan_count INTEGER NOT NULL DEFAULT 1 CHECK (scan_count > 0),
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','resolved','dismissed')),
  resolved_at TEXT
);
CREATE INDEX idx_unmatched_barcodes_status_seen ON unmatched_barcodes(status, last_seen_at DESC);
