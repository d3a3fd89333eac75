#include "db_crypto/kept_database.hpp"

#include <sys/stat.h>

#include "db_crypto/connect.hpp"

namespace vpos {

struct KeptDatabase::Session {
  SqliteDb db;
  std::unique_ptr<StatementCache> statements;
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;

  // stale: the path may name another file by now. Closing a WAL connection
  // normally folds the journal in and deletes "<path>-wal" by name, which
  // would then be the other file's journal: skip that.
  void close(bool stale) {
    statements.reset();  // finalized before the connection they belong to
    if (db && stale) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.reset();
  }
};

KeptDatabase::KeptDatabase(std::shared_ptr<DbLock> lock)
    : session_(std::make_shared<Session>()), lock_(std::move(lock)) {
  // The closer runs under the write side and the fence, which no use runs
  // beside; it holds the session weakly, for it may run once more just after
  // this left.
  fence_ = lock_->keep_connection([weak = std::weak_ptr<Session>(session_)] {
    if (auto s = weak.lock()) s->close(false);
  });
}

Result<StatementCache*> KeptDatabase::statements(const std::filesystem::path& path) {
  Session& s = *session_;
  if (lock_->closed_for_good()) {
    s.close(false);
    return fail(kDatabaseClosedForExit);
  }
  struct stat now {};
  const bool present = ::stat(path.c_str(), &now) == 0;
  if (s.db && (!present || s.path != path || now.st_dev != s.device || now.st_ino != s.inode)) s.close(true);
  if (!present) return fail("Database not found");
  if (s.db) return s.statements.get();

  auto conn = sqlite_connect(path);
  if (!conn) return wrap("DB connect", conn.error());
  // The file as it is now that the connection is open on it.
  struct stat opened {};
  if (::stat(path.c_str(), &opened) != 0) return fail("Database not found");
  s.db = std::move(*conn);
  s.statements = std::make_unique<StatementCache>(s.db.get());
  s.path = path;
  s.device = opened.st_dev;
  s.inode = opened.st_ino;
  return s.statements.get();
}

void KeptDatabase::settle() {
  Session& s = *session_;
  if (s.db && sqlite3_get_autocommit(s.db.get()) == 0) s.close(false);
}

bool KeptDatabase::is_open() const { return session_->db != nullptr; }

DatabaseUse::DatabaseUse(KeptDatabase* kept, const std::filesystem::path& path,
                         const std::function<Result<SqliteDb>()>& open_own)
    : kept_(kept) {
  if (kept) {
    auto s = kept->statements(path);
    if (s) cache_ = *s;
    else error_ = s.error();
    return;
  }
  auto db = open_own();
  if (!db) {
    error_ = db.error();
    return;
  }
  own_ = std::move(*db);
  own_cache_.emplace(own_.get());
  cache_ = &*own_cache_;
}

DatabaseUse::~DatabaseUse() {
  if (kept_ && cache_) {
    cache_->reset_all();
    kept_->settle();
  }
}

}  // namespace vpos
