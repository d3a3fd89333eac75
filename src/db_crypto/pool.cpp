/*
 * Shares SQLite connections among threads under one mutex and one condition variable. acquire()
 * reuses an idle connection, opens another while open_ is below the limit, or waits; the handle's
 * destructor brings the connection back through give_back(). Handles hold a raw pointer to the
 * pool, so its destructor goes through close(), which waits for them.
 */
#include "db_crypto/pool.hpp"

#include "db_crypto/connect.hpp"

namespace vpos {
namespace {
using Clock = std::chrono::steady_clock;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    this->~PooledConnection();
    pool_ = o.pool_;
    db_ = std::move(o.db_);
    statements_ = std::move(o.statements_);
    born_ = o.born_;
    o.pool_ = nullptr;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (!pool_) return;
  if (db_ && !sqlite3_get_autocommit(db_.get())) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  pool_->give_back(std::move(db_), std::move(statements_), born_);
  pool_ = nullptr;
}

StatementCache& PooledConnection::statements() {
  if (!statements_) statements_ = std::make_unique<StatementCache>(db_.get());
  return *statements_;
}

void PooledConnection::discard() {
  if (!pool_) return;
  statements_.reset();
  db_.reset();
  // The slot is freed only after the connection is closed, so a waiter cannot open a replacement
  // while this one still counts against the limit.
  pool_->forget_one();
  pool_ = nullptr;
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::open(PoolOptions options) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(options)));
  // The connection is not kept: dropping the handle puts it on the idle list for the first
  // request.
  VPOS_TRY(pool->acquire());
  return pool;
}

ConnectionPool::~ConnectionPool() { close(); }

Result<PooledConnection> ConnectionPool::acquire() {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + options_.acquire_timeout;
  bool connect_failed = false;
  for (;;) {
    if (closed_) return fail("Database pool is closed");
    reap_locked(Clock::now());
    if (!idle_.empty()) {
      Idle c = std::move(idle_.back());  // the most recently used
      idle_.pop_back();
      return PooledConnection(this, std::move(c.db), std::move(c.statements), c.born);
    }
    if (open_ < options_.max_connections && !connect_failed) {
      // The slot is taken before the mutex is released for the slow connect. With a limit of 8 and
      // 7 open, a second thread arriving meanwhile sees 8 and waits.
      ++open_;
      lock.unlock();
      auto db = sqlite_connect(options_.path, options_.wal);
      if (db) return PooledConnection(this, std::move(*db), nullptr, Clock::now());
      lock.lock();
      --open_;
      changed_.notify_all();
      // No new connection now (the process out of descriptors, the file
      // busy for a moment): while others are open one of them comes back,
      // and this request waits for it like any other. Only a pool with none
      // open has nothing to wait for.
      if (open_ == 0) return std::unexpected(db.error());
      connect_failed = true;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
      return fail("Timed out waiting for a database connection");
    // A failed connect is tried again only after a wait, so a lasting failure does not spin.
    connect_failed = false;
  }
}

void ConnectionPool::give_back(SqliteDb db, std::unique_ptr<StatementCache> statements, Clock::time_point born) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  // Age counts from birth, not last use: at the default 1800000 ms, a connection opened 31 minutes
  // ago is not kept.
  if (closed_ || !db || now - born >= options_.max_lifetime) {
    statements.reset();
    --open_;
  } else {
    idle_.push_back(Idle{std::move(db), std::move(statements), born, now});
  }
  reap_locked(now);
  // acquire() and close() wait on the same condition variable, so waking just one thread could
  // pick the wrong one.
  changed_.notify_all();
}

// The caller must hold mutex_.
void ConnectionPool::reap_locked(Clock::time_point now) {
  std::erase_if(idle_, [&](const Idle& c) {
    bool expired = now - c.idle_since >= options_.idle_timeout || now - c.born >= options_.max_lifetime;
    if (expired) --open_;
    return expired;
  });
}

void ConnectionPool::forget_one() {
  std::lock_guard lock(mutex_);
  --open_;
  changed_.notify_all();
}

void ConnectionPool::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  open_ -= idle_.size();
  idle_.clear();
  changed_.notify_all();
  // Never returns if the calling thread itself still holds a connection from this pool.
  changed_.wait(lock, [&] { return open_ == 0; });
}

size_t ConnectionPool::close_idle() {
  // Declared before the lock, so destroyed after it: the connections close without holding up
  // other threads.
  std::vector<Idle> closing;
  std::lock_guard lock(mutex_);
  open_ -= idle_.size();
  closing.swap(idle_);
  changed_.notify_all();
  return open_;
}

bool ConnectionPool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t ConnectionPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace vpos
