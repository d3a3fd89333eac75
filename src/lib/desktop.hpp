// The desktop program: the entry point's screening of the command line, the
// application's construction and its managed state.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/state.hpp"

namespace vpos {

inline constexpr std::string_view kRefusedOptionNotice = "Use the separately installed Vorthane store-server component";

// True when an argument (the program path included) is exactly
// "--store-server" or "--store-component-info".
bool has_refused_option(std::span<char* const> args);

// Registers managed states 1 to 6 in their order: StartupWarning (none),
// EncryptionKey (the given secret), DbLock, FrontendTransactionState (no
// transaction), DataAccessGrant (no session), LanSyncRuntime.
void register_initial_states(StateRegistry& states, std::string encryption_secret);

// Builds and runs the application; returns the process exit status.
int run(int argc, char** argv);

// The process entry: refuses the store server's options (notice on standard
// error, status 1), otherwise runs the application.
int desktop_main(int argc, char** argv);

}  // namespace vpos
