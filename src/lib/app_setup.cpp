#include "lib/app_setup.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>

#include <cstdlib>
#include <system_error>

#include "common/log.hpp"

namespace vpos {

namespace fs = std::filesystem;

Result<fs::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && xdg[0] == '/') return fs::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("no home directory is set");
  return fs::path(home) / ".local" / "share" / kAppIdentifier;
}

Result<fs::path> app_log_dir() {
  auto data = app_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "logs";
}

Result<void> install_log_facility(const fs::path& log_dir) {
  try {
    std::error_code ec;
    fs::create_directories(log_dir, ec);
    if (ec) return fail("Could not create the log directory: " + ec.message());
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_dir / "vorthanepos.log").string(),
                                                                       40000, 0);
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    std::vector<spdlog::sink_ptr> sinks{out, file};
    for (auto& s : sinks)
      s->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%eZ][%n][%l] %v",
                                                                   spdlog::pattern_time_type::utc));
    auto base = std::make_shared<spdlog::logger>("app_lib", sinks.begin(), sinks.end());
    base->set_level(spdlog::level::info);
    base->flush_on(spdlog::level::info);
    spdlog::drop("app_lib");
    spdlog::set_default_logger(base);
    // Loggers made before this point take the new outputs too.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
      l->sinks() = sinks;
      l->set_level(spdlog::level::info);
      l->flush_on(spdlog::level::info);
    });
    return {};
  } catch (const spdlog::spdlog_ex& e) {
    return fail(e.what());
  }
}

shell::Facility log_facility() {
  return {"log", [](shell::App&, shell::Invocation& inv) {
            if (inv.command != "shell:log.write") return false;
            const json& a = inv.args;
            std::string message = a.is_object() && a.contains("message") && a["message"].is_string()
                                      ? a["message"].get<std::string>()
                                      : std::string();
            std::string level = a.is_object() && a.contains("level") && a["level"].is_string()
                                    ? a["level"].get<std::string>()
                                    : "info";
            auto log = logger("webview");
            if (level == "error") log->error("{}", message);
            else if (level == "warn") log->warn("{}", message);
            else if (level == "debug") log->debug("{}", message);
            else log->info("{}", message);
            inv.responder->resolve(nullptr);
            return true;
          }};
}

Result<void> app_setup(shell::App& app, StateRegistry& states) {
  // 1. Logging.
  auto log_dir = app_log_dir();
  if (!log_dir) return fail("Failed to resolve app log dir: " + log_dir.error().message);
  if (auto r = install_log_facility(*log_dir); !r) return r;
  app.add_facility(log_facility());
  logger("app_lib")->info("VorthanePOS starting (version {})", kAppVersion);
  return {};
}

}  // namespace vpos
