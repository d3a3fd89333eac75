// The sign-in page check and the system browser opener.
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "backup_recovery/recovery.hpp"

#include "common/ascii.hpp"

// Decides whether a sign-in address may be opened and hands an accepted one to the system browser.
// libcurl splits the address into parts, which check_sign_in_url compares with fixed rules and the
// list from sign_in_hosts. open_url_in_browser runs that check itself, so its callers need no
// separate call.
extern char** environ;

namespace vpos {

namespace {

#ifndef VORTHANE_WEB_DOMAIN
#error "VORTHANE_WEB_DOMAIN must be defined by the build"
#endif

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// curl allocates the text and CurlText frees it on every return. A part that is not in the URL
// gives nullopt, which lets callers test for its presence.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  CurlText t;
  if (curl_url_get(u, part, &t.p, 0) != CURLUE_OK || !t.p) return std::nullopt;
  return std::string(t.p);
}

std::optional<std::string> host_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_HOST);
}

}  // namespace

std::vector<std::string> sign_in_hosts() {
  std::vector<std::string> hosts;
  // If the API address does not parse, its host is left out and the other three remain.
  if (auto api = host_of(api_base_url())) hosts.push_back(ascii_lower(*api));
  hosts.push_back(ascii_lower(VORTHANE_WEB_DOMAIN));
  hosts.push_back("www." + ascii_lower(VORTHANE_WEB_DOMAIN));
  hosts.push_back(ascii_lower(VORTHANE_WEB_APP_HOST));
  return hosts;
}

// A NUL is refused first, because curl reads a C string and would judge only the text before it.
bool check_sign_in_url(std::string_view text) {
  // curl's parser refuses relative references, control characters and
  // spaces, so what passes here is one well-formed absolute URL.
  if (text.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  const std::string url(text);
  // The flag lets curl parse schemes it cannot transfer; the test for https below then turns them
  // away.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD)) return false;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme || ascii_lower(*scheme) != "https") return false;
  // curl reports no port when the URL leaves it out, so both an omitted port and an explicit 443
  // pass.
  if (auto port = url_part(u.get(), CURLUPART_PORT); port && *port != "443") return false;
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host) return false;
  // The whole host must match, so a subdomain that is not listed is refused.
  const std::string h = ascii_lower(*host);
  for (const std::string& allowed : sign_in_hosts())
    if (h == allowed) return true;
  return false;
}

Result<> open_url_in_browser(const std::string& url) {
  if (!check_sign_in_url(url)) return fail("Invalid sign-in URL");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's output is nobody's business here, and it must not hold
  // the application's own streams open.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("Open browser: " + std::string(std::strerror(rc)));
  // Not waited for: the opener may live as long as the browser does.
  std::thread([pid] {
    // Without this wait the finished child would remain a zombie. A wait interrupted by a signal
    // is repeated.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vpos
