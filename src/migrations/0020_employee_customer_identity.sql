-- shared employee customer identity
ALTER TABLE employees ADD COLUMN customer_id TEXT REFERENCES customers(id);
CREATE UNIQUE INDEX idx_employees_customer ON employees(customer_id) WHERE customer_id IS NOT NULL;
INSERT INTO customers (id, name, phone, loyalty_points, credit_limit, balance, notes, created_at, updated_at, deleted_at, is_synced)
  SELECT 'employee:' || e.id, e.full_name, NULL, 0, 0, 0, 'Employee profile', e.created_at, e.updated_at, e.deleted_at, 0
    FROM employees AS e
   WHERE NOT EXISTS (SELECT 1 FROM customers AS c WHERE c.id = 'employee:' || e.id);
UPDATE employees SET customer_id = 'employee:' || id WHERE customer_id IS NULL;
