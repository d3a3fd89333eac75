-- administrator store expense ledger and durable attempts
INSERT INTO permissions (key, min_role) VALUES ('page_expenses', 'admin');
INSERT INTO permissions (key, min_role) VALUES ('manage_expenses', 'admin');

CREATE TABLE expense_categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  builtin_key TEXT UNIQUE,
  created_at TEXT NOT NULL
);
INSERT INTO expense_categories (id, name, name_key, builtin_key, created_at) VALUES
  ('eb6db6e0-932b-517e-91bf-f584ec22fb1e', 'Electricity', 'electricity', 'electricity', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('afc10595-ceff-53af-8097-5db12afe0f64', 'Water', 'water', 'water', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('25b7672e-a30d-505d-a039-2b8c9e4280eb', 'Rent', 'rent', 'rent', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('c0cace90-bd3e-5663-bad9-32c22cda78cf', 'Internet and phone', 'internet and phone', 'internet', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('e0799bab-5dad-5bbd-bcd0-7a2bd7c230cf', 'Equipment', 'equipment', 'equipment', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('ac5a3d1e-997c-553c-b3a1-8cf54d6809af', 'Repairs and replacements', 'repairs and replacements', 'repairs', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('bac1cc32-c24d-5ee9-8e14-492c8946b655', 'Store supplies', 'store supplies', 'supplies', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('cd0e1649-5dc6-5a97-bc5e-9dcbb399fdf1', 'Transport', 'transport', 'transport', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('abc1b2e5-65dc-592b-a063-486a28b84bcd', 'Wages', 'wages', 'wages', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('8695bea2-bb54-59ff-8226-231342745acc', 'Fees and licenses', 'fees and licenses', 'fees', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('31e6ae9f-8354-5f83-9782-97473683cd16', 'Marketing', 'marketing', 'marketing', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('ea09a21c-c6be-5010-9c6f-4fde80b5d8f6', 'Damaged goods', 'damaged goods', 'damage', strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  ('aef25e73-c887-59d6-8804-4651b21d1933', 'Other', 'other', 'other', strftime('%Y-%m-%dT%H:%M:%fZ','now'));

CREATE TABLE expenses (
  id TEXT PRIMARY KEY,
  category_id TEXT NOT NULL REFERENCES expense_categories(id),
  amount INTEGER NOT NULL CHECK (typeof(amount)='integer' AND amount BETWEEN 1 AND 9007199254740991),
  occurred_on TEXT NOT NULL,
  description TEXT NOT NULL,
  payee TEXT NOT NULL DEFAULT '',
  reference TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL CHECK (source IN ('cash','card','wallet','bank','drawer','loss')),
  shift_id TEXT REFERENCES shifts(id),
  employee_id TEXT NOT NULL REFERENCES employees(id),
  request_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'recorded' CHECK (status IN ('recorded','voided')),
  void_reason TEXT,
  voided_by TEXT REFERENCES employees(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((source='drawer' AND shift_id IS NOT NULL) OR (source<>'drawer' AND shift_id IS NULL))
);
CREATE INDEX idx_expenses_date ON expenses(occurred_on, created_at, id);
CREATE INDEX idx_expenses_category_date ON expenses(category_id, occurred_on);

CREATE TABLE expense_attempts (
  employee_id TEXT PRIMARY KEY REFERENCES employees(id),
  expense_id TEXT NOT NULL UNIQUE,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE expense_category_attempts (
  employee_id TEXT PRIMARY KEY REFERENCES employees(id),
  category_id TEXT NOT NULL UNIQUE,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
