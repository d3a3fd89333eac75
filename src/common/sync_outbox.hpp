// The outbox upsert every native writer queues its changed records with.
//
// One row per (entity, record_id, 'upsert'): a later change of the same
// record replaces the payload and the time it was queued and starts its
// delivery afresh (attempts 0, no last error). The outbox triggers copy each
// insert and payload change into the LAN event log, so a writer feeds
// synchronisation without calling it.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

// payload is the record's JSON text as the writer built it. Failure: SQLite's
// text, for the caller to wrap with its own label.
Result<> enqueue_outbox_upsert(StatementCache& statements, std::string_view entity, std::string_view record_id,
                               std::string_view payload, std::string_view enqueued_at);

}  // namespace vpos
