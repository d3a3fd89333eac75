-- administrator attention tracker permission
INSERT INTO permissions (key, min_role) VALUES ('view_admin_attention', 'admin');
