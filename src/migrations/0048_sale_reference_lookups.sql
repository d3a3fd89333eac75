-- index the cash movements and ledger entries by the sale they belong to
-- A sale's snapshot, its void and its return read these rows by sale id; without
-- an index each read scans every movement and ledger entry the shop ever made.
CREATE INDEX idx_cash_moves_reference ON cash_movements(reference_id) WHERE reference_id IS NOT NULL;
CREATE INDEX idx_ledger_reference ON customer_ledger(reference_id) WHERE reference_id IS NOT NULL;
