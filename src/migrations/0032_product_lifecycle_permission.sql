-- administrator product archive and replacement permission
INSERT INTO permissions (key, min_role) VALUES ('manage_product_lifecycle', 'admin');
