// The store's own supervisor, for a main PC on which no systemd user manager
// answers. It does for the store what vorthanepos-store.service asks of
// systemd: the store runs detached from the window (its own session, umask
// 0077, standard input closed), outlives it, and is started again 5 s after
// it ends, however it ended.
//
// The supervisor is the desktop program started again with
// kStoreSupervisorOption (a plain single-threaded process, no window): the
// supervisor of a data directory holds the lock file store-supervisor.lock in
// it for as long as it lives, so a later start of the desktop finds it again
// and starts no second one. One store per data directory is still guaranteed
// by the store's own store.lock: a supervisor whose store is refused the
// directory simply tries again after the pause.
//
// ensure_store_supervised starts nothing when a supervisor of the same store
// executable already holds the directory, nor when a store holds store.lock
// without one (a store started some other way keeps the directory to
// itself). A supervisor of another executable (an update installed a new
// store component) is stopped with its store, and a new one started.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vpos {

inline constexpr const char* kStoreSupervisorOption = "--store-supervisor";
inline constexpr const char* kStoreSupervisorLock = "store-supervisor.lock";
inline constexpr std::chrono::seconds kStoreRestartPause{5};
// How long a supervisor of a replaced store executable has to stop its store.
inline constexpr std::chrono::seconds kStoreStopBound{60};

enum class SupervisorStart { started, already_supervised, store_running };

// Starts `program kStoreSupervisorOption dir executable args...` detached and
// waits only until it has taken the directory's supervisor lock (or found it
// taken). program is the desktop's own executable in production.
Result<SupervisorStart> ensure_store_supervised(const std::filesystem::path& program, const std::filesystem::path& dir,
                                                const std::filesystem::path& executable,
                                                const std::vector<std::string>& args);

// The supervisor process's whole life, from its command line (after the
// option: the data directory, the store executable, its arguments). Exit
// status 0 once it is supervising (the process that goes on is a detached
// child), 3 when another supervisor holds the directory, 4 when a store
// started some other way holds the directory's store.lock (nothing is
// started), 2 on a bad command line or a lock file that cannot be opened.
// SIGTERM or SIGINT to the supervisor stops the store with SIGTERM, waits for
// it and ends both.
int store_supervisor_main(int argc, char** argv);

// Whether some process holds dir's store.lock now. It reads the kernel's lock
// table and never tries the lock itself, so a store that starts at the same
// moment is never turned away by the look.
bool store_lock_held(const std::filesystem::path& dir);

}  // namespace vpos
