// Named loggers. Every module logs through logger("app_lib::<module>"); the
// desktop start-up installs the sinks (log file and standard output) once, and
// every logger made here shares them. Secrets are never passed to a logger.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace vpos {

// Returns the logger with this target name, creating it on the default
// logger's sinks when it does not exist yet. Thread-safe.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace vpos
