// The negative-stock tracker: turns the products that triggers marked dirty
// into open and closed "negative since" episodes of their base products.
//
// Every writer that can change stock or unposted sales calls it inside its own
// transaction just before committing. It never commits or rolls back: on
// failure it stops at once, leaves the dirty set in place and returns the
// text; the caller then does not commit.
#pragma once

#include <sqlite3.h>

#include "common/error.hpp"
#include "common/stmt_cache.hpp"

namespace vpos {

Result<> recompute_negative_stock(sqlite3* db);
// The same on the caller's kept statements (see common/stmt_cache.hpp).
Result<> recompute_negative_stock(StatementCache& statements);

}  // namespace vpos
