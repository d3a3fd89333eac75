-- purchase void audit metadata
ALTER TABLE purchases ADD COLUMN void_reason TEXT;
ALTER TABLE purchases ADD COLUMN voided_by TEXT REFERENCES employees(id);
