-- defer sale stock posting until shift close
ALTER TABLE sales ADD COLUMN stock_posted INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_sales_stock_posting ON sales(shift_id, stock_posted) WHERE status = 'completed';
