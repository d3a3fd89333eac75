-- the store's own register is marked as its main register
ALTER TABLE store_registers ADD COLUMN is_main INTEGER NOT NULL DEFAULT 0 CHECK (is_main IN (0, 1));
CREATE UNIQUE INDEX idx_store_registers_main ON store_registers(is_main) WHERE is_main = 1;
