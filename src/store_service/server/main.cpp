// vorthane-store: the store server. Reports a failed start or run as
// "Vorthane store server: " + text on standard error and exits 1.
#include <iostream>
#include <string>
#include <vector>

#include "store_service/server/service.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto r = vpos::run_store_service(args); !r) {
    std::cerr << "Vorthane store server: " << r.error().message << "\n";
    return 1;
  }
  return 0;
}
