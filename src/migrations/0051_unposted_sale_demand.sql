-- keep each product's unposted sale quantity as a running sum
-- Every sale used to pay for summing all the unposted lines of its products
-- (a shift kept open for weeks made each sale slower). The sum now lives in
-- unposted_sale_demand, one row per product that ever had an unposted line,
-- kept in the same transaction by triggers on every write that changes it:
-- a line inserted, changed or deleted, a sale posted, voided, deleted or
-- restored. A line counts while it is live (deleted_at IS NULL), has a
-- product, and its sale is live, completed or refunded, and not posted.
--
-- The sale's state is read from its row, so a line counts only while that row
-- exists: when a sale is deleted, its own BEFORE DELETE trigger takes its
-- lines out, and the cascade that then deletes them finds no sale and leaves
-- the sum alone. A sale inserted after its lines (foreign keys off) adds them.
CREATE TABLE unposted_sale_demand (
  product_id TEXT PRIMARY KEY,
  qty_milli INTEGER NOT NULL
) WITHOUT ROWID;

INSERT INTO unposted_sale_demand (product_id, qty_milli)
SELECT si.product_id, SUM(si.qty_milli)
  FROM sale_items AS si
  JOIN sales AS s ON s.id = si.sale_id
 WHERE si.deleted_at IS NULL
   AND si.product_id IS NOT NULL
   AND s.status IN ('completed','refunded')
   AND s.stock_posted = 0
   AND s.deleted_at IS NULL
 GROUP BY si.product_id;

CREATE TRIGGER unposted_demand_item_insert AFTER INSERT ON sale_items
WHEN NEW.product_id IS NOT NULL AND NEW.deleted_at IS NULL
 AND EXISTS (SELECT 1 FROM sales AS s WHERE s.id = NEW.sale_id
              AND s.status IN ('completed','refunded') AND s.stock_posted = 0 AND s.deleted_at IS NULL)
BEGIN
  INSERT INTO unposted_sale_demand (product_id, qty_milli) VALUES (NEW.product_id, NEW.qty_milli)
    ON CONFLICT(product_id) DO UPDATE SET qty_milli = qty_milli + excluded.qty_milli;
END;

CREATE TRIGGER unposted_demand_item_delete AFTER DELETE ON sale_items
WHEN OLD.product_id IS NOT NULL AND OLD.deleted_at IS NULL
 AND EXISTS (SELECT 1 FROM sales AS s WHERE s.id = OLD.sale_id
              AND s.status IN ('completed','refunded') AND s.stock_posted = 0 AND s.deleted_at IS NULL)
BEGIN
  UPDATE unposted_sale_demand SET qty_milli = qty_milli - OLD.qty_milli WHERE product_id = OLD.product_id;
END;

-- The old line leaves, the new one comes in; each only if it counts.
CREATE TRIGGER unposted_demand_item_update AFTER UPDATE OF sale_id, product_id, qty_milli, deleted_at ON sale_items
BEGIN
  UPDATE unposted_sale_demand SET qty_milli = qty_milli - OLD.qty_milli
   WHERE product_id = OLD.product_id
     AND OLD.deleted_at IS NULL
     AND EXISTS (SELECT 1 FROM sales AS s WHERE s.id = OLD.sale_id
                  AND s.status IN ('completed','refunded') AND s.stock_posted = 0 AND s.deleted_at IS NULL);
  INSERT INTO unposted_sale_demand (product_id, qty_milli)
  SELECT NEW.product_id, NEW.qty_milli
   WHERE NEW.product_id IS NOT NULL
     AND NEW.deleted_at IS NULL
     AND EXISTS (SELECT 1 FROM sales AS s WHERE s.id = NEW.sale_id
                  AND s.status IN ('completed','refunded') AND s.stock_posted = 0 AND s.deleted_at IS NULL)
    ON CONFLICT(product_id) DO UPDATE SET qty_milli = qty_milli + excluded.qty_milli;
END;

-- Posting, voiding, deleting softly or restoring a sale moves all its live
-- lines in or out at once.
CREATE TRIGGER unposted_demand_sale_update AFTER UPDATE OF status, stock_posted, deleted_at ON sales
WHEN (OLD.status IN ('completed','refunded') AND OLD.stock_posted = 0 AND OLD.deleted_at IS NULL)
  <> (NEW.status IN ('completed','refunded') AND NEW.stock_posted = 0 AND NEW.deleted_at IS NULL)
BEGIN
  INSERT INTO unposted_sale_demand (product_id, qty_milli)
  SELECT si.product_id,
         CASE WHEN NEW.status IN ('completed','refunded') AND NEW.stock_posted = 0 AND NEW.deleted_at IS NULL
              THEN SUM(si.qty_milli) ELSE -SUM(si.qty_milli) END
    FROM sale_items AS si
   WHERE si.sale_id = NEW.id AND si.deleted_at IS NULL AND si.product_id IS NOT NULL
   GROUP BY si.product_id
    ON CONFLICT(product_id) DO UPDATE SET qty_milli = qty_milli + excluded.qty_milli;
END;

CREATE TRIGGER unposted_demand_sale_insert AFTER INSERT ON sales
WHEN NEW.status IN ('completed','refunded') AND NEW.stock_posted = 0 AND NEW.deleted_at IS NULL
BEGIN
  INSERT INTO unposted_sale_demand (product_id, qty_milli)
  SELECT si.product_id, SUM(si.qty_milli)
    FROM sale_items AS si
   WHERE si.sale_id = NEW.id AND si.deleted_at IS NULL AND si.product_id IS NOT NULL
   GROUP BY si.product_id
    ON CONFLICT(product_id) DO UPDATE SET qty_milli = qty_milli + excluded.qty_milli;
END;

CREATE TRIGGER unposted_demand_sale_delete BEFORE DELETE ON sales
WHEN OLD.status IN ('completed','refunded') AND OLD.stock_posted = 0 AND OLD.deleted_at IS NULL
BEGIN
  UPDATE unposted_sale_demand
     SET qty_milli = qty_milli - (SELECT SUM(si.qty_milli) FROM sale_items AS si
                                   WHERE si.sale_id = OLD.id AND si.deleted_at IS NULL
                                     AND si.product_id = unposted_sale_demand.product_id)
   WHERE product_id IN (SELECT si.product_id FROM sale_items AS si
                         WHERE si.sale_id = OLD.id AND si.deleted_at IS NULL AND si.product_id IS NOT NULL);
END;

-- Same columns and values as before: the product's family walked up its
-- packages as before, each member's unposted quantity read from its one row.
DROP VIEW effective_stock_balances;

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
         SELECT SUM(d.qty_milli * family.factor)
           FROM family
           CROSS JOIN unposted_sale_demand AS d ON d.product_id = family.member_id
       ), 0) AS qty_milli
  FROM products AS p
 WHERE p.package_child_product_id IS NULL
   AND p.deleted_at IS NULL;
