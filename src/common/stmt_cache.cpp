#include "common/stmt_cache.hpp"

namespace vpos {

Result<Stmt*> StatementCache::get(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    it->second->reset();
    return it->second.get();
  }
  VPOS_TRY_ASSIGN(auto st, Stmt::prepare_persistent(db_, sql));
  auto owned = std::make_unique<Stmt>(std::move(st));
  Stmt* out = owned.get();
  stmts_.emplace(std::string(sql), std::move(owned));
  return out;
}

void StatementCache::reset_all() {
  // Bindings are cleared when a statement is next handed out.
  for (auto& [sql, st] : stmts_)
    if (sqlite3_stmt_busy(st->raw())) sqlite3_reset(st->raw());
}

}  // namespace vpos
