-- enforce safe integer money storage
CREATE TRIGGER financial_money_products_insert_guard BEFORE INSERT ON products
WHEN (typeof(NEW.cost_price) <> 'integer' OR NEW.cost_price NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.selling_price) <> 'integer' OR NEW.selling_price NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.base_cost_price) <> 'integer' OR NEW.base_cost_price NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_products_update_guard BEFORE UPDATE ON products
WHEN (typeof(NEW.cost_price) <> 'integer' OR NEW.cost_price NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.selling_price) <> 'integer' OR NEW.selling_price NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.base_cost_price) <> 'integer' OR NEW.base_cost_price NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_customers_insert_guard BEFORE INSERT ON customers
WHEN (typeof(NEW.credit_limit) <> 'integer' OR NEW.credit_limit NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.balance) <> 'integer' OR NEW.balance NOT BETWEEN -9007199254740991 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_customers_update_guard BEFORE UPDATE ON customers
WHEN (typeof(NEW.credit_limit) <> 'integer' OR NEW.credit_limit NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.balance) <> 'integer' OR NEW.balance NOT BETWEEN -9007199254740991 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_customer_ledger_insert_guard BEFORE INSERT ON customer_ledger
WHEN (typeof(NEW.delta) <> 'integer' OR NEW.delta NOT BETWEEN -9007199254740991 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_customer_ledger_update_guard BEFORE UPDATE ON customer_ledger
WHEN (typeof(NEW.delta) <> 'integer' OR NEW.delta NOT BETWEEN -9007199254740991 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_shifts_insert_guard BEFORE INSERT ON shifts
WHEN (typeof(NEW.opening_float) <> 'integer' OR NEW.opening_float NOT BETWEEN 0 AND 9007199254740991)
   OR (NEW.expected_cash IS NOT NULL AND (typeof(NEW.expected_cash) <> 'integer' OR NEW.expected_cash NOT BETWEEN -9007199254740991 AND 9007199254740991))
   OR (NEW.counted_cash IS NOT NULL AND (typeof(NEW.counted_cash) <> 'integer' OR NEW.counted_cash NOT BETWEEN -9007199254740991 AND 9007199254740991))
   OR (NEW.variance IS NOT NULL AND (typeof(NEW.variance) <> 'integer' OR NEW.variance NOT BETWEEN -9007199254740991 AND 9007199254740991))
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_shifts_update_guard BEFORE UPDATE ON shifts
WHEN (typeof(NEW.opening_float) <> 'integer' OR NEW.opening_float NOT BETWEEN 0 AND 9007199254740991)
   OR (NEW.expected_cash IS NOT NULL AND (typeof(NEW.expected_cash) <> 'integer' OR NEW.expected_cash NOT BETWEEN -9007199254740991 AND 9007199254740991))
   OR (NEW.counted_cash IS NOT NULL AND (typeof(NEW.counted_cash) <> 'integer' OR NEW.counted_cash NOT BETWEEN -9007199254740991 AND 9007199254740991))
   OR (NEW.variance IS NOT NULL AND (typeof(NEW.variance) <> 'integer' OR NEW.variance NOT BETWEEN -9007199254740991 AND 9007199254740991))
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_cash_movements_insert_guard BEFORE INSERT ON cash_movements
WHEN (typeof(NEW.amount) <> 'integer' OR NEW.amount NOT BETWEEN 1 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_cash_movements_update_guard BEFORE UPDATE ON cash_movements
WHEN (typeof(NEW.amount) <> 'integer' OR NEW.amount NOT BETWEEN 1 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_sales_insert_guard BEFORE INSERT ON sales
WHEN (typeof(NEW.subtotal) <> 'integer' OR NEW.subtotal NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.discount_total) <> 'integer' OR NEW.discount_total NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.tax_total) <> 'integer' OR NEW.tax_total NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.total) <> 'integer' OR NEW.total NOT BETWEEN -9007199254740991 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_sales_update_guard BEFORE UPDATE ON sales
WHEN (typeof(NEW.subtotal) <> 'integer' OR NEW.subtotal NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.discount_total) <> 'integer' OR NEW.discount_total NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.tax_total) <> 'integer' OR NEW.tax_total NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.total) <> 'integer' OR NEW.total NOT BETWEEN -9007199254740991 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_sale_items_insert_guard BEFORE INSERT ON sale_items
WHEN (typeof(NEW.unit_price) <> 'integer' OR NEW.unit_price NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.line_discount) <> 'integer' OR NEW.line_discount NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.tax_amount) <> 'integer' OR NEW.tax_amount NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.line_total) <> 'integer' OR NEW.line_total NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.unit_cost) <> 'integer' OR NEW.unit_cost NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_sale_items_update_guard BEFORE UPDATE ON sale_items
WHEN (typeof(NEW.unit_price) <> 'integer' OR NEW.unit_price NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.line_discount) <> 'integer' OR NEW.line_discount NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.tax_amount) <> 'integer' OR NEW.tax_amount NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.line_total) <> 'integer' OR NEW.line_total NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (typeof(NEW.unit_cost) <> 'integer' OR NEW.unit_cost NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_sale_payments_insert_guard BEFORE INSERT ON sale_payments
WHEN (typeof(NEW.amount) <> 'integer' OR NEW.amount NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (NEW.tendered IS NOT NULL AND (typeof(NEW.tendered) <> 'integer' OR NEW.tendered NOT BETWEEN 0 AND 9007199254740991))
   OR (NEW.change_given IS NOT NULL AND (typeof(NEW.change_given) <> 'integer' OR NEW.change_given NOT BETWEEN 0 AND 9007199254740991))
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_sale_payments_update_guard BEFORE UPDATE ON sale_payments
WHEN (typeof(NEW.amount) <> 'integer' OR NEW.amount NOT BETWEEN -9007199254740991 AND 9007199254740991)
   OR (NEW.tendered IS NOT NULL AND (typeof(NEW.tendered) <> 'integer' OR NEW.tendered NOT BETWEEN 0 AND 9007199254740991))
   OR (NEW.change_given IS NOT NULL AND (typeof(NEW.change_given) <> 'integer' OR NEW.change_given NOT BETWEEN 0 AND 9007199254740991))
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_purchases_insert_guard BEFORE INSERT ON purchases
WHEN (typeof(NEW.subtotal) <> 'integer' OR NEW.subtotal NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.total) <> 'integer' OR NEW.total NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_purchases_update_guard BEFORE UPDATE ON purchases
WHEN (typeof(NEW.subtotal) <> 'integer' OR NEW.subtotal NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.total) <> 'integer' OR NEW.total NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_purchase_items_insert_guard BEFORE INSERT ON purchase_items
WHEN (typeof(NEW.unit_cost) <> 'integer' OR NEW.unit_cost NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.line_total) <> 'integer' OR NEW.line_total NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_purchase_items_update_guard BEFORE UPDATE ON purchase_items
WHEN (typeof(NEW.unit_cost) <> 'integer' OR NEW.unit_cost NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.line_total) <> 'integer' OR NEW.line_total NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_purchase_returns_insert_guard BEFORE INSERT ON purchase_returns
WHEN (typeof(NEW.total) <> 'integer' OR NEW.total NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_purchase_returns_update_guard BEFORE UPDATE ON purchase_returns
WHEN (typeof(NEW.total) <> 'integer' OR NEW.total NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_purchase_return_items_insert_guard BEFORE INSERT ON purchase_return_items
WHEN (typeof(NEW.unit_cost) <> 'integer' OR NEW.unit_cost NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.line_total) <> 'integer' OR NEW.line_total NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_purchase_return_items_update_guard BEFORE UPDATE ON purchase_return_items
WHEN (typeof(NEW.unit_cost) <> 'integer' OR NEW.unit_cost NOT BETWEEN 0 AND 9007199254740991)
   OR (typeof(NEW.line_total) <> 'integer' OR NEW.line_total NOT BETWEEN 0 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_supplier_payments_insert_guard BEFORE INSERT ON supplier_payments
WHEN (typeof(NEW.amount) <> 'integer' OR NEW.amount NOT BETWEEN 1 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_supplier_payments_update_guard BEFORE UPDATE ON supplier_payments
WHEN (typeof(NEW.amount) <> 'integer' OR NEW.amount NOT BETWEEN 1 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_supplier_payment_allocations_insert_guard BEFORE INSERT ON supplier_payment_allocations
WHEN (typeof(NEW.amount) <> 'integer' OR NEW.amount NOT BETWEEN 1 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;

CREATE TRIGGER financial_money_supplier_payment_allocations_update_guard BEFORE UPDATE ON supplier_payment_allocations
WHEN (typeof(NEW.amount) <> 'integer' OR NEW.amount NOT BETWEEN 1 AND 9007199254740991)
BEGIN
  SELECT RAISE(ABORT, 'monetary values must be safe integers');
END;
