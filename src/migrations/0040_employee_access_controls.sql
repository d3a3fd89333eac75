-- individual employee access controls
ALTER TABLE employees ADD COLUMN access_policy TEXT NOT NULL DEFAULT 'role' CHECK (access_policy IN ('role', 'custom'));
ALTER TABLE employees ADD COLUMN denied_permissions TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(denied_permissions) AND json_type(denied_permissions) = 'array');
INSERT INTO permissions (key, min_role) VALUES
  ('page_dashboard', 'manager'),
  ('page_checkout', 'cashier'),
  ('page_inventory', 'manager'),
  ('page_inventory_workspace', 'manager'),
  ('page_receive_stock', 'manager'),
  ('page_reorder', 'manager'),
  ('page_customers', 'cashier'),
  ('page_reports', 'manager'),
  ('page_shifts', 'cashier'),
  ('page_attention', 'admin'),
  ('page_settings', 'manager');
