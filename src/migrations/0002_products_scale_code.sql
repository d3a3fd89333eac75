-- products.scale_code for scale-item lookup
ALTER TABLE products ADD COLUMN scale_code TEXT;
CREATE INDEX idx_products_scale ON products(scale_prefix, scale_code);
