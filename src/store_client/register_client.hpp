// RegisterClient: the desktop's managed state for store mode.
//
// connection and client are set once at start-up from store-register.enc
// and never change while the application runs (pairing or an import writes
// the file and restarts). Both are absent on a PC that is not a register.
//
// The cashier record is the employee signed in at the store through this
// register: the store session token, the employee id and a generation that
// every login and logout advances, so that a login whose reply arrives
// after a later login or logout stores nothing. Its mutex is held only to
// read or change the record, never across a request. It starts empty at
// every start, so a restart always needs a new cashier login.
//
// request_lock serialises the store commands of this register (the command
// path and its request journal); login and logout never take it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store_client/https_client.hpp"
#include "store_service/protocol/register_connection.hpp"

namespace vpos {

struct CashierRecord {
  std::optional<std::string> session_token;
  std::optional<std::string> employee_id;
  uint64_t generation = 0;
};

struct RegisterClient {
  std::optional<RegisterConnection> connection;
  std::shared_ptr<StoreHttpsClient> client;

  mutable std::mutex cashier_mutex;
  CashierRecord cashier;

  std::mutex request_lock;

  CashierRecord cashier_snapshot() const {
    std::lock_guard lock(cashier_mutex);
    return cashier;
  }
};

}  // namespace vpos
