#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/canonical_json.hpp"
#include "shell/runtime.hpp"

#ifndef VORTHANE_UPDATE_HOST
#define VORTHANE_UPDATE_HOST ""
#endif
#ifndef VORTHANE_UPDATER_PUBKEY
#define VORTHANE_UPDATER_PUBKEY ""
#endif

namespace vpos::shell {

namespace {

std::optional<std::string> base64_decode_strict(std::string_view in) {
  while (!in.empty() && (in.back() == '\n' || in.back() == '\r' || in.back() == ' ')) in.remove_suffix(1);
  while (!in.empty() && (in.front() == ' ')) in.remove_prefix(1);
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[j] = base64_digit(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool ed25519_verify(const MinisignPublicKey& key, std::string_view sig, std::string_view msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

struct CurlBody {
  std::string data;
  std::uint64_t limit;
  bool too_big = false;
};

size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<CurlBody*>(user);
  size_t len = size * n;
  if (body->data.size() + len > body->limit) {
    body->too_big = true;
    return 0;
  }
  body->data.append(ptr, len);
  return len;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

Result<HttpReply> https_get(const UpdaterConfig& config, const std::string& url, std::uint64_t limit) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return fail("The HTTP client could not start");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("The HTTP client could not start");
  CurlBody body{{}, limit};
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, config.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("VorthanePOS/" + config.current_version).c_str());
  if (!config.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (body.too_big) return fail("The update download is larger than allowed");
  if (rc != CURLE_OK) return fail(std::string("Update request failed: ") + (error[0] ? error : curl_easy_strerror(rc)));
  HttpReply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body.data);
  return reply;
}

Result<std::vector<long>> version_numbers(std::string_view v) {
  std::size_t cut = v.find_first_of("-+");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<long> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = v.find('.', start);
    std::string_view p = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string_view::npos)
      return fail("Invalid version: " + std::string(v));
    parts.push_back(std::strtol(std::string(p).c_str(), nullptr, 10));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string json_text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True when the trusted comment has the field "version:<version>" (fields
// are separated by tabs or spaces, as the signing tool writes them).
bool names_version(std::string_view trusted, std::string_view version) {
  std::size_t start = 0;
  while (start <= trusted.size()) {
    std::size_t end = trusted.find_first_of("\t ", start);
    if (end == std::string_view::npos) end = trusted.size();
    std::string_view field = trusted.substr(start, end - start);
    if (field.starts_with("version:") && field.substr(8) == version) return true;
    start = end + 1;
  }
  return false;
}

// A version names the saved package's file, so it is only letters, digits
// and the separators of version numbers.
bool plain_version_text(std::string_view v) {
  return !v.empty() && v.size() <= 64 &&
         v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") == std::string_view::npos;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto from_line = [](std::string_view line) -> std::optional<MinisignPublicKey> {
    auto raw = base64_decode_strict(line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    MinisignPublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
  };
  auto from_file = [&](std::string_view file) -> std::optional<MinisignPublicKey> {
    for (std::string_view line : split_lines(file)) {
      if (line.empty() || line.starts_with("untrusted comment:")) continue;
      return from_line(line);
    }
    return std::nullopt;
  };
  if (auto k = from_file(text)) return *k;
  if (auto decoded = base64_decode_strict(text)) {
    if (auto k = from_file(*decoded)) return *k;
  }
  return fail("Invalid updater public key");
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                    std::string_view signature_file) {
  std::vector<std::string_view> lines = split_lines(signature_file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return fail("Invalid signature file");
  auto sig = base64_decode_strict(lines[1]);
  if (!sig || sig->size() != 74) return fail("Invalid signature file");
  std::string_view algorithm(sig->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("Unsupported signature algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return fail("The package was signed with a different key");
  std::string_view signature(sig->data() + 10, 64);
  bool ok;
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return fail("Could not hash the package");
    ok = ed25519_verify(key, signature, *digest);
  } else {
    ok = ed25519_verify(key, signature, data);
  }
  if (!ok) return fail("The package signature does not match");
  std::string_view trusted = lines[2].substr(kTrusted.size());
  auto global = base64_decode_strict(lines[3]);
  if (!global || global->size() != 64) return fail("Invalid signature file");
  std::string signed_comment(signature);
  signed_comment.append(trusted);
  if (!ed25519_verify(key, *global, signed_comment)) return fail("The signature's trusted comment does not match");
  return std::string(trusted);
}

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  c.host = VORTHANE_UPDATE_HOST;
  c.public_key = VORTHANE_UPDATER_PUBKEY;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path data = xdg && xdg[0] == '/' ? std::filesystem::path(xdg)
                               : home && *home        ? std::filesystem::path(home) / ".local" / "share"
                                                      : std::filesystem::path("/tmp");
  c.download_dir = data / "com.vorthanetech.vorthanepos" / "updates";
  return c;
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = version_numbers(a);
  if (!x) return std::unexpected(x.error());
  auto y = version_numbers(b);
  if (!y) return std::unexpected(y.error());
  std::size_t n = std::max(x->size(), y->size());
  for (std::size_t i = 0; i < n; ++i) {
    long p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

Result<UpdateInfo> check_for_update(const UpdaterConfig& config) {
  if (config.host.empty()) return fail("No update host is configured");
  std::string host = config.host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  auto reply = https_get(config, host + std::string(kUpdateEndpointPath), 1024 * 1024);
  if (!reply) return std::unexpected(reply.error());
  UpdateInfo info;
  if (reply->status == 204) return info;
  if (reply->status != 200) return fail("Update check failed with status " + std::to_string(reply->status));
  json manifest = json::parse(reply->body, nullptr, false);
  if (!manifest.is_object()) return fail("Invalid update manifest");
  info.version = json_text(manifest, "version");
  info.url = json_text(manifest, "url");
  info.signature = json_text(manifest, "signature");
  info.notes = json_text(manifest, "notes");
  info.pub_date = json_text(manifest, "pub_date");
  if (!plain_version_text(info.version) || info.url.empty() || info.signature.empty())
    return fail("Invalid update manifest");
  auto cmp = compare_versions(info.version, config.current_version);
  if (!cmp) return fail("Invalid update manifest");
  info.available = *cmp > 0;
  return info;
}

Result<std::filesystem::path> download_update(const UpdaterConfig& config, const UpdateInfo& info) {
  if (!info.available) return fail("No update is available");
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  if (!info.url.starts_with("https://")) return fail("Update packages are only fetched over HTTPS");
  auto reply = https_get(config, info.url, config.max_package_bytes);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail("Update download failed with status " + std::to_string(reply->status));
  std::string signature = info.signature;
  if (!signature.starts_with("untrusted comment:")) {
    auto decoded = base64_decode_strict(signature);
    if (!decoded) return fail("Invalid signature file");
    signature = *decoded;
  }
  auto trusted = verify_minisign(*key, reply->body, signature);
  if (!trusted) return std::unexpected(trusted.error());
  // The manifest is not signed; the trusted comment is. Without this an old
  // signed package could be offered under a newer version number.
  if (!names_version(*trusted, info.version))
    return fail("The package's signature is not for version " + info.version);

  std::error_code ec;
  std::filesystem::create_directories(config.download_dir, ec);
  if (ec) return fail("Could not create the update folder: " + ec.message());
  std::string name = info.url.substr(info.url.rfind('/') + 1);
  std::size_t q = name.find_first_of("?#");
  if (q != std::string::npos) name.resize(q);
  if (name.empty() || name == "." || name == "..") name = "package";
  std::filesystem::path target = config.download_dir / ("vorthanepos-" + info.version + "-" + name);
  std::filesystem::path temp = target;
  temp += ".partial";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string("Could not save the update: ") + std::strerror(errno));
  const char* p = reply->body.data();
  std::size_t left = reply->body.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(std::string("Could not save the update: ") + std::strerror(err));
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(std::string("Could not save the update: ") + std::strerror(errno));
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail("Could not save the update: " + ec.message());
  }
  return target;
}

Facility updater_facility(UpdaterConfig config) {
  auto shared = std::make_shared<UpdaterConfig>(std::move(config));
  return {"updater", [shared](App&, Invocation& inv) {
            bool check = inv.command == "shell:updater.check";
            if (!check && inv.command != "shell:updater.download") return false;
            spawn_blocking([shared, check, r = inv.responder] {
              auto info = check_for_update(*shared);
              if (!info) return r->reject(info.error().message);
              if (check) {
                json out = {{"available", info->available}};
                if (info->available) {
                  out["version"] = info->version;
                  out["notes"] = info->notes;
                  out["date"] = info->pub_date;
                }
                return r->resolve(out);
              }
              auto path = download_update(*shared, *info);
              if (!path) return r->reject(path.error().message);
              r->resolve(json{{"path", path->string()}, {"version", info->version}});
            });
            return true;
          }};
}

}  // namespace vpos::shell
