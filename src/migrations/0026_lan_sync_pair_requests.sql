-- LAN discovery and host-approved register pairing requests
CREATE TABLE lan_sync_pair_requests (
  request_id TEXT PRIMARY KEY,
  direction TEXT NOT NULL CHECK (direction IN ('incoming','outgoing')),
  peer_terminal_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  secret TEXT NOT NULL,
  verification_code TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending','approved','denied','complete')),
  expires_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_lan_sync_pair_requests_status ON lan_sync_pair_requests(direction, status, expires_at);

INSERT OR IGNORE INTO settings (key, value) VALUES ('lan_sync_pairing_until', '');
