-- product search index rewritten only when an indexed column changes
-- Stock, cost and price updates leave title, sku and barcode as they were, so
-- the index entry they would delete and re-add is the same one.
DROP TRIGGER products_au;

CREATE TRIGGER products_au AFTER UPDATE OF title, sku, barcode ON products BEGIN
  INSERT INTO products_fts(products_fts, rowid, title, sku, barcode) VALUES ('delete', old.rowid, old.title, old.sku, old.barcode);
  INSERT INTO products_fts(rowid, title, sku, barcode) VALUES (new.rowid, new.title, new.sku, new.barcode);
END;
