-- recover active checkout drafts
CREATE TABLE active_cart_drafts (
  shift_id TEXT NOT NULL REFERENCES shifts(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  cart_json TEXT NOT NULL,
  last_attempt_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (shift_id, employee_id)
);
CREATE INDEX idx_active_cart_drafts_updated ON active_cart_drafts(updated_at DESC);
