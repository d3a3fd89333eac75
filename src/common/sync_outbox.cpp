#include "common/sync_outbox.hpp"

namespace vpos {

Result<> enqueue_outbox_upsert(StatementCache& statements, std::string_view entity, std::string_view record_id,
                               std::string_view payload, std::string_view enqueued_at) {
  VPOS_TRY_ASSIGN(auto st, statements.get("INSERT INTO sync_outbox (entity, record_id, op, payload, enqueued_at) "
                                          "VALUES (?1, ?2, 'upsert', ?3, ?4) "
                                          "ON CONFLICT(entity, record_id, op) DO UPDATE SET "
                                          "payload = excluded.payload, enqueued_at = excluded.enqueued_at, "
                                          "attempts = 0, last_error = NULL"));
  st->bind(1, entity).bind(2, record_id).bind(3, payload).bind(4, enqueued_at);
  return st->run();
}

}  // namespace vpos
