/*
 * Finds options in the argument list by plain text comparison and reads passphrase files, wiping
 * the buffers that held text it drops or refuses.
 */
#include "store_service/server/options.hpp"

#include "common/utf8.hpp"
#include "db_crypto/crypto.hpp"
#include "common/durable_write.hpp"

namespace vpos {

std::optional<std::string> find_option_value(const std::vector<std::string>& args, std::string_view name) {
  // The '=' must follow the name directly, so "--store-listener=x" does not match
  // "--store-listen".
  for (const auto& a : args)
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') return a.substr(name.size() + 1);
  return std::nullopt;
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

Result<std::string> read_passphrase_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  wipe_secret(*bytes);
  if (!valid_utf8(text)) {
    wipe_secret(text);
    return fail("stream did not contain valid UTF-8");
  }
  size_t end = text.size();
  while (end && std::string_view(" \t\n\r\v\f").find(text[end - 1]) != std::string_view::npos) --end;
  // The cut tail is wiped before the resize, which would only shorten the string and leave those
  // bytes in its buffer.
  wipe_secret(text.data() + end, text.size() - end);
  text.resize(end);
  return text;
}

}  // namespace vpos
