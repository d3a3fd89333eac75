#include "shell/restart.hpp"

#include "shell/update_install.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vpos::shell {
namespace {
std::atomic<bool> restart_requested{false};
}

void request_app_restart() {
  restart_requested = true;
  // The loop belongs to the main thread; end it from there.
  g_idle_add(
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

bool app_restart_requested() { return restart_requested.load(); }

std::string restart_program(const std::vector<std::string>& args) {
  std::vector<std::string> next = args;
  // The running image, not a name looked up again in PATH; in an
  // installation that updates itself, its launcher, which starts whatever
  // version is current now (an update just installed, or the previous
  // version when the one on trial failed).
  std::string program = "/proc/self/exe";
  if (auto layout = running_install_layout()) {
    program = layout->launcher().string();
    if (!next.empty()) next[0] = program;
  }
  std::vector<char*> argv;
  for (const std::string& a : next) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace vpos::shell
