-- cashier refund permission
INSERT INTO permissions (key, min_role) VALUES ('refund_sale', 'cashier');
