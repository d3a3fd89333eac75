// vorthane-store: the store server. Reports a failed start or run as
// "Vorthane store server: " + text on standard error and exits 1.
//
// Before main returns, every background task (the crash-report sender) is
// stopped and joined: it uses the loggers, the HTTP client and SSL state
// that static destruction takes down. Each ends its network call as the stop
// comes; one still busy after the grace would be a fault, named on standard
// error, and ends with the process at once instead.
//
// The C library's allocator is held to two arenas. By default it gives each
// of the server's threads (the I/O workers and the blocking pool, dozens)
// an arena of its own as they meet, and every arena keeps the memory it
// once held: under a steady stream of commands the process grew to several
// hundred MiB. The commands run one at a time on one thread; two arenas
// leave the I/O threads room beside it, and bound the peak.
//
// The engine's own allocator keeps what one command's engine freed for a
// minute, so the next command reuses those pages instead of faulting them in
// again (see engine_memory.hpp).
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/background_tasks.hpp"
#include "store_service/engine/engine_memory.hpp"
#include "store_service/server/service.hpp"

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 2);
  vpos::keep_freed_engine_memory(std::chrono::minutes(1));
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  if (auto r = vpos::run_store_service(args); !r) {
    std::cerr << "Vorthane store server: " << r.error().message << "\n";
    status = 1;
  }
  if (!vpos::stop_background_tasks(std::chrono::seconds(5))) {
    for (const std::string& name : vpos::running_background_tasks())
      std::cerr << "Vorthane store server: background task " << name << " did not stop\n";
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}
