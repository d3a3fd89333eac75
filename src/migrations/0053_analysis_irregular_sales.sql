-- keep the sales the analysis must read line by line
-- The merchandise analysis lets SQLite sum a sale's lines only when they are
-- its events as they stand: every figure a safe integer, the lines adding up
-- to the header, the live payments to the total, no cart discount to spread,
-- and quantities and costs whose product stays exact in 64 bits. Every other
-- sale is read line by line, checked, allocated and refused there. Deciding
-- that at each analysis meant reading every line and payment of the period
-- twice; the answer now lives in analysis_irregular_sales, one row per sale
-- that is not regular, kept in the same transaction by triggers on every
-- write to a sale, its lines or its payments that can change it.
--
-- Whether a sale is regular depends only on its own figures, lines and
-- payments, never on its status, date or deletion: the analysis applies its
-- scope itself. A sale whose rows are written one by one (header, lines,
-- payments) is irregular until its last payment lands, and its row goes then.
-- analysis_irregular_sale_check holds the one definition; each trigger asks
-- it again for the sales the write touched.
--
-- The check runs inside the writes, so it must never fail one: SQLite's
-- SUM() stops the statement on a 64-bit overflow. It therefore adds only
-- safe integers, at most 1,001 of them a sale (|sum| < 2^63), and a sale of
-- more than 1,000 lines or payments, or with a payment that is not a safe
-- integer, is read line by line, where the same figures come out.
CREATE TABLE analysis_irregular_sales (
  sale_id TEXT PRIMARY KEY
) WITHOUT ROWID;

CREATE VIEW analysis_irregular_sale_check AS
SELECT s.id AS sale_id
  FROM sales AS s
 WHERE (CASE
         WHEN NOT COALESCE(
                  typeof(s.receipt_no) = 'integer' AND s.receipt_no BETWEEN -9007199254740991 AND 9007199254740991
              AND typeof(s.subtotal) = 'integer' AND s.subtotal BETWEEN -9007199254740991 AND 9007199254740991
              AND typeof(s.discount_total) = 'integer' AND s.discount_total BETWEEN -9007199254740991 AND 9007199254740991
              AND typeof(s.tax_total) = 'integer' AND s.tax_total BETWEEN -9007199254740991 AND 9007199254740991
              AND typeof(s.total) = 'integer' AND s.total BETWEEN -9007199254740991 AND 9007199254740991
              AND s.subtotal + s.tax_total = s.total,
              0) THEN 1
         -- The payments before the lines: while a sale is being written its
         -- payments come last, and until they add up its lines are not read.
         WHEN NOT COALESCE(
                (SELECT COUNT(*) <= 1000 AND COALESCE(MIN(ok), 1) = 1
                        AND COALESCE(SUM(iif(ok, amount, 0)), 0) = s.total
                   FROM (SELECT typeof(sp.amount) = 'integer'
                                AND sp.amount BETWEEN -9007199254740991 AND 9007199254740991 AS ok,
                                sp.amount AS amount
                           FROM sale_payments AS sp
                          WHERE sp.sale_id = s.id AND sp.deleted_at IS NULL
                          LIMIT 1001)),
                0) THEN 1
         WHEN NOT COALESCE(
                (SELECT COUNT(*) BETWEEN 1 AND 1000 AND MIN(ok) = 1
                        AND SUM(iif(ok, amount, 0)) = s.subtotal
                        AND SUM(iif(ok, tax, 0)) = s.tax_total
                        AND s.subtotal - s.discount_total + SUM(iif(ok, discount, 0)) + s.tax_total = s.total
                   FROM (SELECT CASE WHEN typeof(si.line_total) = 'integer'
                                          AND si.line_total BETWEEN -9007199254740991 AND 9007199254740991
                                          AND typeof(si.line_discount) = 'integer'
                                          AND si.line_discount BETWEEN -9007199254740991 AND 9007199254740991
                                          AND typeof(si.tax_amount) = 'integer'
                                          AND si.tax_amount BETWEEN -9007199254740991 AND 9007199254740991
                                          AND typeof(si.qty_milli) = 'integer'
                                          AND si.qty_milli BETWEEN -2147483647 AND 2147483647 AND si.qty_milli <> 0
                                          AND (si.unit_cost IS NULL OR (typeof(si.unit_cost) = 'integer'
                                                                        AND si.unit_cost BETWEEN 0 AND 2147483647))
                                          AND typeof(si.product_id) IN ('text', 'null')
                                          AND typeof(si.title_snapshot) IN ('text', 'null')
                                        THEN 1 ELSE 0 END AS ok,
                                si.line_total AS amount, si.tax_amount AS tax, si.line_discount AS discount
                           FROM sale_items AS si
                          WHERE si.sale_id = s.id AND si.deleted_at IS NULL
                          LIMIT 1001)),
                0) THEN 1
         ELSE 0
       END) = 1;

INSERT INTO analysis_irregular_sales (sale_id) SELECT sale_id FROM analysis_irregular_sale_check;

-- Each trigger drops the rows of the sales it touched and adds back those
-- the check still finds irregular; a sale that is gone is simply dropped.
CREATE TRIGGER analysis_irregular_sale_insert AFTER INSERT ON sales
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id = NEW.id;
  INSERT INTO analysis_irregular_sales (sale_id)
  SELECT sale_id FROM analysis_irregular_sale_check WHERE sale_id = NEW.id;
END;

CREATE TRIGGER analysis_irregular_sale_update
AFTER UPDATE OF id, receipt_no, subtotal, discount_total, tax_total, total ON sales
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id IN (OLD.id, NEW.id);
  INSERT INTO analysis_irregular_sales (sale_id)
  SELECT sale_id FROM analysis_irregular_sale_check WHERE sale_id IN (OLD.id, NEW.id);
END;

CREATE TRIGGER analysis_irregular_sale_delete AFTER DELETE ON sales
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id = OLD.id;
END;

CREATE TRIGGER analysis_irregular_item_insert AFTER INSERT ON sale_items
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id = NEW.sale_id;
  INSERT INTO analysis_irregular_sales (sale_id)
  SELECT sale_id FROM analysis_irregular_sale_check WHERE sale_id = NEW.sale_id;
END;

CREATE TRIGGER analysis_irregular_item_update
AFTER UPDATE OF sale_id, deleted_at, line_total, line_discount, tax_amount, qty_milli, unit_cost, product_id,
                title_snapshot ON sale_items
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id IN (OLD.sale_id, NEW.sale_id);
  INSERT INTO analysis_irregular_sales (sale_id)
  SELECT sale_id FROM analysis_irregular_sale_check WHERE sale_id IN (OLD.sale_id, NEW.sale_id);
END;

CREATE TRIGGER analysis_irregular_item_delete AFTER DELETE ON sale_items
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id = OLD.sale_id;
  INSERT INTO analysis_irregular_sales (sale_id)
  SELECT sale_id FROM analysis_irregular_sale_check WHERE sale_id = OLD.sale_id;
END;

CREATE TRIGGER analysis_irregular_payment_insert AFTER INSERT ON sale_payments
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id = NEW.sale_id;
  INSERT INTO analysis_irregular_sales (sale_id)
  SELECT sale_id FROM analysis_irregular_sale_check WHERE sale_id = NEW.sale_id;
END;

CREATE TRIGGER analysis_irregular_payment_update AFTER UPDATE OF sale_id, amount, deleted_at ON sale_payments
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id IN (OLD.sale_id, NEW.sale_id);
  INSERT INTO analysis_irregular_sales (sale_id)
  SELECT sale_id FROM analysis_irregular_sale_check WHERE sale_id IN (OLD.sale_id, NEW.sale_id);
END;

CREATE TRIGGER analysis_irregular_payment_delete AFTER DELETE ON sale_payments
BEGIN
  DELETE FROM analysis_irregular_sales WHERE sale_id = OLD.sale_id;
  INSERT INTO analysis_irregular_sales (sale_id)
  SELECT sale_id FROM analysis_irregular_sale_check WHERE sale_id = OLD.sale_id;
END;
