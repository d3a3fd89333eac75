-- employees without system access
ALTER TABLE employees ADD COLUMN system_access INTEGER NOT NULL DEFAULT 1 CHECK (system_access IN (0, 1));
