-- product packaging hierarchy and base stock quantities
ALTER TABLE products ADD COLUMN stock_base_qty_milli INTEGER NOT NULL DEFAULT 0;
ALTER TABLE products ADD COLUMN base_cost_price INTEGER NOT NULL DEFAULT 0;
ALTER TABLE products ADD COLUMN package_child_product_id TEXT REFERENCES products(id) ON DELETE SET NULL;
ALTER TABLE products ADD COLUMN package_child_qty_milli INTEGER;
UPDATE products SET stock_base_qty_milli = stock_qty_milli, base_cost_price = cost_price;
CREATE INDEX idx_products_package_child ON products(package_child_product_id) WHERE package_child_product_id IS NOT NULL;
CREATE UNIQUE INDEX idx_products_one_package_parent ON products(package_child_product_id) WHERE package_child_product_id IS NOT NULL AND deleted_at IS NULL;
