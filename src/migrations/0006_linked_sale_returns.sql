-- linked partial sale returns
ALTER TABLE sales ADD COLUMN refund_of_sale_id TEXT REFERENCES sales(id);
ALTER TABLE sales ADD COLUMN refund_reason TEXT;
ALTER TABLE sales ADD COLUMN refunded_by TEXT;
ALTER TABLE sale_items ADD COLUMN return_of_item_id TEXT REFERENCES sale_items(id);
CREATE INDEX idx_sales_refund_of ON sales(refund_of_sale_id);
CREATE INDEX idx_sale_items_return_of ON sale_items(return_of_item_id);
CREATE INDEX idx_sales_stock_posting_returns ON sales(shift_id, stock_posted) WHERE status IN ('completed', 'refunded');
