// StoreServerState: the one object every route handler of the store
// receives, made by the server run once the identity and TLS are settled
// and kept until it returns.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/async.hpp"
#include "db_crypto/pool.hpp"

namespace vpos {

struct StoreServerState {
  std::shared_ptr<ConnectionPool> pool;
  std::string store_id;
  std::filesystem::path data_dir;
  // Where handlers run their database work and anything else that blocks.
  asio::thread_pool* blocking = nullptr;
};

}  // namespace vpos
