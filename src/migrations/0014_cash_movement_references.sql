-- cash movement references for supplier payments
ALTER TABLE cash_movements ADD COLUMN reference_id TEXT;
