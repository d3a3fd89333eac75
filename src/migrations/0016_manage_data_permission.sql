-- administrator-only database backup and restore permission
INSERT INTO permissions (key, min_role) VALUES ('manage_data', 'admin');
