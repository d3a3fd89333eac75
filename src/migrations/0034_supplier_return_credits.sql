-- supplier return credits reduce payables
ALTER TABLE supplier_returns ADD COLUMN supplier_credit INTEGER NOT NULL DEFAULT 0 CHECK (typeof(supplier_credit) = 'integer' AND supplier_credit BETWEEN 0 AND 9007199254740991);
UPDATE supplier_returns SET supplier_credit = inventory_value;
