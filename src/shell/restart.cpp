#include "shell/restart.hpp"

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
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The running image, not a name looked up again in PATH.
  ::execv("/proc/self/exe", argv.data());
  return std::strerror(errno);
}

}  // namespace vpos::shell
