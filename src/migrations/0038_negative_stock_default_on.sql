-- enable negative stock selling by default on every register
INSERT INTO settings (key, value) VALUES ('allow_negative_stock', '1') ON CONFLICT(key) DO UPDATE SET value = '1';
