#include "common/log.hpp"

#include <mutex>

namespace vpos {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  static std::mutex m;
  std::lock_guard lock(m);
  if (auto existing = spdlog::get(target)) return existing;
  auto base = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>(target, base->sinks().begin(), base->sinks().end());
  made->set_level(base->level());
  spdlog::register_logger(made);
  return made;
}

}  // namespace vpos
