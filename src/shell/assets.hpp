// The built web UI, embedded in the program at build time, and the lookup
// the application scheme serves it from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vpos::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative to the UI's root, e.g. "assets/index-1a2b.js"
  std::span<const unsigned char> bytes;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The asset a request path names ("/" and "" mean the entry page
// "index.html"), or none. Paths with "..", empty segments or a query are
// resolved conservatively: the query and fragment are dropped, percent escapes
// decoded, and anything climbing out of the root is not found.
std::optional<EmbeddedAsset> find_asset(std::string_view request_path);

// MIME type by file extension; unknown types are application/octet-stream.
std::string mime_type_for(std::string_view path);

}  // namespace vpos::shell
