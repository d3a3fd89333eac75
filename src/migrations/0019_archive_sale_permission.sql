-- cashier checkout archive permission
INSERT INTO permissions (key, min_role) VALUES ('archive_sale', 'cashier');
