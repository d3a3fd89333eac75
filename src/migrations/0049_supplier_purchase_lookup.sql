-- purchases of one supplier, newest first: supplier history pages and payment allocation
CREATE INDEX idx_purchases_supplier_id ON purchases(supplier_id, created_at, id);
