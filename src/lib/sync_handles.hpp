// The desktop's handles for the two kinds of sync, built from the managed
// state: LAN sync's (the data directory, DbLock, the LAN runtime, the session
// grant and the shell's two pools) and the cloud push's.
#pragma once

#include "common/db_lock.hpp"
#include "lib/state.hpp"
#include "lan_sync/lan_app.hpp"
#include "lan_sync/runtime.hpp"
#include "pos_auth/grant.hpp"
#include "sync_client/cloud_push.hpp"

namespace vpos {

// For a command: the state outlives the call.
LanApp desktop_lan_app(DbLock& lock, LanSyncRuntime& runtime, DataAccessGrant& grant);
// For a background task: the handle keeps the state it points into alive.
LanApp desktop_lan_app(const StateRegistry& states);

// The cloud push's handle: the data directory, DbLock, the machine id.
CloudSyncApp desktop_cloud_sync_app(const StateRegistry& states);

}  // namespace vpos
