-- manage_customers permission (customer/ledger edits are supervisor+)
INSERT INTO permissions (key, min_role) VALUES ('manage_customers', 'supervisor');
