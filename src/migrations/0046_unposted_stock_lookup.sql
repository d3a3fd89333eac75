-- effective stock reads only the sale items since the oldest unposted sale
-- The sales whose stock is not posted yet, the only ones the balance subtracts.
CREATE INDEX idx_sales_unposted_stock ON sales(id)
  WHERE stock_posted = 0 AND deleted_at IS NULL AND status IN ('completed','refunded');

-- Same columns and values as before, read differently: instead of every item
-- the product ever sold, only its items from the oldest unposted sale's id on.
-- Every unposted sale's id is at or above that bound, so the sum is the same;
-- record ids grow with time and posting closes whole shifts, so the range
-- holds only the recent items. CROSS JOIN keeps that loop order whatever
-- statistics the planner may find.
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
         SELECT SUM(si.qty_milli * family.factor)
           FROM family
           CROSS JOIN sale_items AS si ON si.product_id = family.member_id AND si.deleted_at IS NULL
           CROSS JOIN sales AS s ON s.id = si.sale_id
          WHERE si.sale_id >= (SELECT MIN(u.id) FROM sales AS u
                                WHERE u.stock_posted = 0 AND u.deleted_at IS NULL
                                  AND u.status IN ('completed','refunded'))
            AND s.status IN ('completed','refunded')
            AND s.stock_posted = 0
            AND s.deleted_at IS NULL
       ), 0) AS qty_milli
  FROM products AS p
 WHERE p.package_child_product_id IS NULL
   AND p.deleted_at IS NULL;
