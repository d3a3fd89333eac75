-- index each customer's ledger amounts for the balance check
-- Every customer read compares the stored balance with the sum of the
-- customer's ledger; with the amount in the index the sum is read from the
-- index alone instead of visiting every ledger row of every customer.
CREATE INDEX idx_ledger_customer_delta ON customer_ledger(customer_id, delta);
