-- historical sale item cost snapshots
ALTER TABLE sale_items ADD COLUMN unit_cost INTEGER NOT NULL DEFAULT 0;
UPDATE sale_items
   SET unit_cost = COALESCE((SELECT p.cost_price FROM products AS p WHERE p.id = sale_items.product_id), 0)
 WHERE product_id IS NOT NULL;
