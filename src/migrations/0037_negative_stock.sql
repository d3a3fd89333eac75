-- negative stock selling and durable attention episodes
CREATE INDEX idx_sale_items_stock_product ON sale_items(product_id, sale_id) WHERE deleted_at IS NULL;

CREATE VIEW effective_stock_balances AS
SELECT p.id AS product_id,
       p.title AS title,
       p.sku AS sku,
       p.unit AS unit,
       p.stock_base_qty_milli - COALESCE((
         WITH RECURSIVE family(member_id, factor) AS (
           SELECT p.id, 1
           UNION ALL
           SELECT parent.id, family.factor * (parent.package_child_qty_milli / 1000)
             FROM family
             JOIN products AS parent ON parent.package_child_product_id = family.member_id
         )
         SELECT SUM(si.qty_milli * family.factor)
           FROM family
           JOIN sale_items AS si ON si.product_id = family.member_id AND si.deleted_at IS NULL
           JOIN sales AS s ON s.id = si.sale_id
          WHERE s.status IN ('completed','refunded')
            AND s.stock_posted = 0
            AND s.deleted_at IS NULL
       ), 0) AS qty_milli
  FROM products AS p
 WHERE p.package_child_product_id IS NULL
   AND p.deleted_at IS NULL;

CREATE TABLE negative_stock_episodes (
  product_id TEXT PRIMARY KEY REFERENCES products(id) ON DELETE CASCADE,
  negative_since TEXT NOT NULL
);
CREATE INDEX idx_negative_stock_since ON negative_stock_episodes(negative_since);

CREATE TABLE negative_stock_dirty (
  product_id TEXT PRIMARY KEY NOT NULL
);

INSERT INTO settings (key, value) VALUES ('allow_negative_stock', '0');

INSERT INTO negative_stock_episodes (product_id, negative_since)
  SELECT product_id, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
    FROM effective_stock_balances
   WHERE qty_milli < 0;

CREATE TRIGGER negative_stock_product_insert AFTER INSERT ON products BEGIN
  INSERT OR IGNORE INTO negative_stock_dirty(product_id) VALUES (NEW.id);
END;

CREATE TRIGGER negative_stock_product_delete AFTER DELETE ON products BEGIN
  INSERT OR IGNORE INTO negative_stock_dirty(product_id)
    SELECT OLD.id
    UNION SELECT OLD.package_child_product_id WHERE OLD.package_child_product_id IS NOT NULL;
END;

CREATE TRIGGER negative_stock_product_update
AFTER UPDATE OF stock_qty_milli, stock_base_qty_milli, package_child_product_id, package_child_qty_milli, deleted_at ON products
BEGIN
  INSERT OR IGNORE INTO negative_stock_dirty(product_id)
    SELECT NEW.id
    UNION SELECT OLD.package_child_product_id WHERE OLD.package_child_product_id IS NOT NULL
    UNION SELECT NEW.package_child_product_id WHERE NEW.package_child_product_id IS NOT NULL;
END;

CREATE TRIGGER negative_stock_item_insert AFTER INSERT ON sale_items BEGIN
  INSERT OR IGNORE INTO negative_stock_dirty(product_id)
    SELECT NEW.product_id WHERE NEW.product_id IS NOT NULL;
END;

CREATE TRIGGER negative_stock_item_delete AFTER DELETE ON sale_items BEGIN
  INSERT OR IGNORE INTO negative_stock_dirty(product_id)
    SELECT OLD.product_id WHERE OLD.product_id IS NOT NULL;
END;

CREATE TRIGGER negative_stock_item_update AFTER UPDATE OF sale_id, product_id, qty_milli, deleted_at ON sale_items BEGIN
  INSERT OR IGNORE INTO negative_stock_dirty(product_id)
    SELECT NEW.product_id WHERE NEW.product_id IS NOT NULL
    UNION SELECT OLD.product_id WHERE OLD.product_id IS NOT NULL;
END;

CREATE TRIGGER negative_stock_sale_update AFTER UPDATE OF status, stock_posted, deleted_at ON sales BEGIN
  INSERT OR IGNORE INTO negative_stock_dirty(product_id)
    SELECT product_id FROM sale_items WHERE sale_id = NEW.id AND product_id IS NOT NULL;
END;

CREATE TRIGGER negative_stock_sale_delete AFTER DELETE ON sales BEGIN
  INSERT OR IGNORE INTO negative_stock_dirty(product_id)
    SELECT product_id FROM sale_items WHERE sale_id = OLD.id AND product_id IS NOT NULL;
END;
