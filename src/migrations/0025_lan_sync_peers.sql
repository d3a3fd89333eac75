-- trusted LAN peers and one-time pairing invitations
CREATE TABLE lan_sync_invites (
  invite_id TEXT PRIMARY KEY,
  secret TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT
);

CREATE TABLE lan_sync_peers (
  peer_terminal_id TEXT PRIMARY KEY,
  endpoint TEXT NOT NULL,
  invite_id TEXT NOT NULL UNIQUE,
  secret TEXT NOT NULL,
  terminal_code INTEGER NOT NULL,
  last_sent_seq INTEGER NOT NULL DEFAULT 0,
  last_acked_seq INTEGER NOT NULL DEFAULT 0,
  last_received_seq INTEGER NOT NULL DEFAULT 0,
  snapshot_sent INTEGER NOT NULL DEFAULT 0,
  snapshot_received INTEGER NOT NULL DEFAULT 0,
  last_sync_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL
);

INSERT OR IGNORE INTO settings (key, value) VALUES ('lan_sync_role', 'undecided');
