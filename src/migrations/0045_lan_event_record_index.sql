-- index LAN events by entity and record
CREATE INDEX idx_lan_sync_events_entity_record ON lan_sync_events(entity, record_id);
