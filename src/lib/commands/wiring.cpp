#include "lib/commands/wiring.hpp"

#include "common/page_path.hpp"

namespace vpos::wiring {

std::filesystem::path page_protected_dir() {
  auto dir = application_data_dir();
  return dir ? *dir : std::filesystem::path();
}

// A file the page names for an export: the file is replaced whole through its
// directory with every link resolved, so neither a relative name nor a link
// can make the export land on the database.
Result<std::string> page_export_target(Call& c, const std::string& step) {
  auto target = page_replacement_target(c.text("path"), page_protected_dir());
  if (!target) return fail(step + target.error().message);
  return target->string();
}
// A file the page names for an import, opened and checked here; the module
// reads what was opened, through the descriptor's own name.
Result<PageSource> page_import_source(Call& c, const std::string& step) {
  auto fd = open_page_file_for_reading(c.text("path"), page_protected_dir());
  if (!fd) return fail(step + fd.error().message);
  std::string path = "/proc/self/fd/" + std::to_string(fd->get());
  return PageSource{std::move(*fd), std::move(path)};
}

// Ends the frontend transaction of a session that has just ended.
std::function<void()> rollback_of(Call& c) {
  return [&c] { rollback_frontend_transaction(c.state<FTS>(), c.state<DAG>()); };
}

}  // namespace vpos::wiring
