/*
 * Turns a request path into the embedded file it names and picks the content type for it. The
 * lookup drops the query and fragment, decodes percent escapes, strips leading slashes, vets the
 * segments and then searches the table, in that order, so the checks see the decoded text. A
 * refused path and a missing file give the caller the same empty result.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vpos::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape makes the whole path unusable.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%41" has size 3, so 0 + 2 is in range and 4 *
    // 16 + 1 gives 'A', while "%4" is refused.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<EmbeddedAsset> find_asset(std::string_view request_path) {
  std::size_t cut = request_path.find_first_of("?#");
  // Cut before decoding, so an escaped "%3F" stays part of the file name.
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  auto decoded = percent_decode(request_path);
  if (!decoded) return std::nullopt;
  std::string_view p = *decoded;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string path(p);
  if (path.empty()) path = "index.html";
  // Only plain relative paths inside the root are served.
  std::size_t start = 0;
  // The bound is <= so that a trailing slash yields a last empty segment: for "ocr/" start reaches
  // 4, the size, and the path is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos ||
        seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    start = end + 1;
  }
  auto assets = embedded_assets();
  // Relies on the table being sorted by path. The search gives the first entry not less than the
  // key, which may be another file, hence the equality test.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, const std::string& key) { return a.path < key; });
  if (it == assets.end() || it->path != path) return std::nullopt;
  return *it;
}

std::string mime_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  };
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Looks only in the last segment, so "v1.2/readme" has no extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

}  // namespace vpos::shell
