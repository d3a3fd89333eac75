-- durable LAN event receipts
CREATE TABLE lan_sync_inbox (
  event_id TEXT PRIMARY KEY,
  origin_terminal_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL
);
