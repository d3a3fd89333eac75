// The application's restart: a setup that changed the PC's role ends the run
// and the program starts again on the new role files.
//
// request_app_restart may be called from any thread: it marks the restart
// and asks the main loop to end, so the normal exit sequence runs first.
// run_app then returns kRestartExitStatus, and the program's main starts
// itself again (restart_program).
#pragma once

#include <climits>
#include <string>
#include <vector>

namespace vpos::shell {

inline constexpr int kRestartExitStatus = INT_MAX;

void request_app_restart();
bool app_restart_requested();

// Replaces this process with a new run of the same program with args (the
// first is the program name). Returns only on failure, with the cause.
std::string restart_program(const std::vector<std::string>& args);

}  // namespace vpos::shell
