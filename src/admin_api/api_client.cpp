#include "admin_api/api_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#ifndef VORTHANE_API_BASE_URL
#error "VORTHANE_API_BASE_URL must be defined by the build"
#endif

namespace vpos {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct CallState {
  std::string body;
  bool head_complete = false;  // a final (non-1xx) response head has been read
  bool in_final_head = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<CallState*>(user)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    st->in_final_head = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] != '1';
  } else if ((line == "\r\n" || line == "\n") && st->in_final_head) {
    st->head_complete = true;
  }
  return size * n;
}

std::string describe(CURLcode code, const char* errbuf) {
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(code);
}

// Sets up one request for a method and URL on the given handle. A URL curl
// cannot use is not reported here; it fails when the request is sent.
void build_api_request(CURL* curl, const char* method, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (std::string_view(method) == "POST") curl_easy_setopt(curl, CURLOPT_POST, 1L);
  else curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
}

Result<ApiReply> perform(const char* method, const std::string& url, const std::string_view* body,
                         const ApiCallOptions& options) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("HTTP client error: could not create the HTTP client");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CallState st;
  auto set = [&](CURLcode rc) { return rc == CURLE_OK; };
  bool ok = set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L)) &&
            set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf)) &&
            set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()))) &&
            set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)) &&
            set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L)) &&
            set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body)) &&
            set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &st)) &&
            set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header)) &&
            set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &st));
  if (ok && !options.ca_file.empty()) ok = set(curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()));
  if (ok && options.connect_timeout.count() > 0)
    ok = set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
  if (ok && options.read_timeout.count() > 0)
    ok = set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L)) &&
         set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.read_timeout.count())));
  if (!ok) return fail("HTTP client error: " + describe(CURLE_FAILED_INIT, errbuf));

  build_api_request(c, method, url);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : options.headers) {
    curl_slist* h = curl_slist_append(headers.get(), line.c_str());
    if (!h) return fail("HTTP client error: out of memory");
    headers.release();
    headers.reset(h);
  }
  if (body) {
    curl_slist* h = curl_slist_append(headers.get(), "content-type: application/json");
    // No "Expect: 100-continue" round trip before larger bodies.
    if (h) h = curl_slist_append(h, "Expect:");
    if (!h) return fail("HTTP client error: out of memory");
    headers.release();
    headers.reset(h);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (st.head_complete) return fail("Read error: " + describe(rc, errbuf));
    return fail(map_network_error(rc, describe(rc, errbuf)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return ApiReply{static_cast<std::uint16_t>(status), std::move(st.body)};
}

const char* automation_env(const char* name) {
#if defined(VORTHANE_AUTOMATION) && VORTHANE_AUTOMATION
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
#else
  (void)name;
  return nullptr;
#endif
}

}  // namespace

std::string api_base_url() {
  if (const char* test_url = automation_env("VORTHANE_TEST_API_URL")) return test_url;
  return VORTHANE_API_BASE_URL;
}

ApiCallOptions default_api_call_options() {
  ApiCallOptions o;
  if (const char* ca = automation_env("VORTHANE_TEST_CA_FILE")) o.ca_file = ca;
  return o;
}

MakerApi default_maker_api() { return MakerApi{api_base_url(), default_api_call_options()}; }

Result<ApiReply> api_get(const std::string& url, const ApiCallOptions& options) {
  return perform("GET", url, nullptr, options);
}

Result<ApiReply> api_post_json(const std::string& url, std::string_view json_text,
                               const ApiCallOptions& options) {
  return perform("POST", url, &json_text, options);
}

std::string map_network_error(int curl_code, std::string_view detail) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return "license.net_timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return "license.net_unreachable";
    default:
      return "Network error: " + std::string(detail);
  }
}

std::string url_encode_query_value(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (unreserved) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace vpos
