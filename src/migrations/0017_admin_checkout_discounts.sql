-- administrator-only checkout discounts
UPDATE permissions SET min_role = 'admin' WHERE key IN ('line_discount', 'cart_discount');
