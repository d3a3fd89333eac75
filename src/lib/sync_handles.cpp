#include "lib/sync_handles.hpp"

#include "db_crypto/crypto.hpp"
#include "db_crypto/role_files.hpp"
#include "shell/runtime.hpp"

#include <tuple>

namespace vpos {

LanApp desktop_lan_app(DbLock& lock, LanSyncRuntime& runtime, DataAccessGrant& grant) {
  LanApp app;
  if (auto dir = application_data_dir()) app.data_dir = *dir;
  app.db_lock = &lock;
  app.runtime = &runtime;
  app.grant = &grant;
  app.io = &shell::runtime();
  app.blocking = &shell::blocking_pool();
  return app;
}

LanApp desktop_lan_app(const StateRegistry& states) {
  auto lock = states.shared<DbLock>();
  auto runtime = states.shared<LanSyncRuntime>();
  auto grant = states.shared<DataAccessGrant>();
  LanApp app = desktop_lan_app(*lock, *runtime, *grant);
  app.keepalive =
      std::make_shared<std::tuple<decltype(lock), decltype(runtime), decltype(grant)>>(lock, runtime, grant);
  return app;
}

CloudSyncApp desktop_cloud_sync_app(const StateRegistry& states) {
  CloudSyncApp app;
  if (auto dir = application_data_dir()) app.data_dir = *dir;
  auto lock = states.shared<DbLock>();
  app.db_lock = lock.get();
  app.keepalive = lock;
  app.machine_uid = machine_uid();
  return app;
}

}  // namespace vpos
