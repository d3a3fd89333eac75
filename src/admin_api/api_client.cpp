/*
 * Runs one HTTP request per call on a fresh libcurl handle and turns the outcome into a reply or a
 * failure text. Each public call puts a CallState on its own stack and passes it to perform, which
 * registers it as the user pointer of on_header and on_body. Those callbacks fill it while
 * curl_easy_perform blocks, and perform then reads it to tell a failure before the response head
 * from one after it. With stream handlers set, the same path passes the head and the body chunks
 * on instead of collecting the body.
 */
#include "admin_api/api_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/ascii.hpp"

#ifndef VORTHANE_API_BASE_URL
#error "VORTHANE_API_BASE_URL must be defined by the build"
#endif

namespace vpos {
namespace {

// Runs before the first easy handle is made; call_once makes threads that arrive together wait
// until the one initialisation is done.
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

// Outlives the curl handle, which perform creates and destroys while the public call still holds
// this object.
struct CallState {
  std::string body;
  bool head_complete = false;  // a final (non-1xx) response head has been read
  bool in_final_head = false;
  // Streaming calls only: the head as read, and the handlers.
  const ApiStreamHandlers* stream = nullptr;
  CURL* curl = nullptr;
  ApiStreamHead head;
  bool stopped = false;  // a handler asked to stop
};

// The back also loses CR and LF, because libcurl passes each header line with its line ending.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Returning fewer bytes than were offered makes curl abort with a write error; stopped lets
// perform tell that wanted end from a real one.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  if (st->stream) {
    if (st->stream->on_body && !st->stream->on_body(std::string_view(data, size * n))) {
      st->stopped = true;
      return 0;
    }
    return size * n;
  }
  st->body.append(data, size * n);
  return size * n;
}

// curl calls this once per complete header line, the status line and the closing blank line
// included, so the head is tracked as a small state machine.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // The first digit of the status decides: "HTTP/1.1 100 Continue" has '1' after the space and
    // is interim, "HTTP/1.1 200 OK" has '2' and is final.
    st->in_final_head = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] != '1';
    // A new status line starts a new head, so fields of an earlier interim response do not leak
    // into the final one.
    st->head.headers.clear();
  } else if ((line == "\r\n" || line == "\n") && st->in_final_head) {
    st->head_complete = true;
    if (st->stream) {
      long status = 0;
      curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &status);
      st->head.status = static_cast<std::uint16_t>(status);
      // on_head runs before any body chunk; a refusal here ends the transfer before on_body is
      // called.
      if (st->stream->on_head && !st->stream->on_head(st->head)) {
        st->stopped = true;
        return 0;
      }
    }
  } else if (st->stream && st->in_final_head) {
    // Split at the first colon, so a value such as "a:b" stays whole; a line without a colon is
    // skipped. Names are stored in lower case, which header() and content_length() rely on.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      st->head.headers.emplace_back(ascii_lower(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
  }
  return size * n;
}

// Called by curl at least once a second while a transfer runs, also while
// nothing arrives; a non-zero answer ends the transfer.
int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// curl does not fill the buffer for every error; an empty one falls back to the generic text of
// the code.
std::string describe(CURLcode code, const char* errbuf) {
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(code);
}

// Sets up one request for a method and URL on the given handle. A URL curl
// cannot use is not reported here; it fails when the request is sent.
void build_api_request(CURL* curl, const char* method, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Clears any method override, so the POST or HTTPGET option below decides the method. Anything
  // but "POST" is sent as GET.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (std::string_view(method) == "POST") curl_easy_setopt(curl, CURLOPT_POST, 1L);
  else curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
}

// body: none for GET; for POST the bytes sent with content_type (none: no
// content-type header, as for an empty body).
Result<ApiReply> perform(const char* method, const std::string& url, const std::string_view* body,
                         const char* content_type, const ApiCallOptions& options, CallState& st) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("HTTP client error: could not create the HTTP client");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  st.curl = c;
  auto set = [&](CURLcode rc) { return rc == CURLE_OK; };
  // The chain stops at the first option curl refuses, and the request is then never sent. NOSIGNAL
  // keeps curl from using signals for time-outs, which would be unsuitable in a program with
  // several threads.
  bool ok =
      set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L)) && set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf)) &&
      set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()))) &&
      set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)) && set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L)) &&
      set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body)) && set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &st)) &&
      set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header)) && set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &st));
  if (ok && !options.ca_file.empty()) ok = set(curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()));
  if (ok && options.connect_timeout.count() > 0)
    ok = set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
  // Less than 1 byte per second for read_timeout seconds ends the transfer with curl's time-out
  // code, the same code the total limit gives.
  if (ok && options.read_timeout.count() > 0)
    ok = set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L)) &&
         set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.read_timeout.count())));
  // curl calls the progress function only with NOPROGRESS off. It keeps a pointer to options.stop,
  // which stays valid because the transfer ends before this function returns.
  if (ok && options.stop.stop_possible())
    ok = set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L)) &&
         set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress)) &&
         set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&options.stop)));
  if (!ok) return fail("HTTP client error: " + describe(CURLE_FAILED_INIT, errbuf));
  // A stop requested beforehand ends the call without a connection attempt, with the same kind of
  // text as a stop during the transfer.
  if (options.stop.stop_requested()) return fail(map_network_error(CURLE_ABORTED_BY_CALLBACK, "the call was stopped"));

  build_api_request(c, method, url);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : options.headers) {
    // On failure append returns null and leaves the old list as it was, so headers must keep
    // owning it until the result has been checked.
    curl_slist* h = curl_slist_append(headers.get(), line.c_str());
    if (!h) return fail("HTTP client error: out of memory");
    (void)headers.release();  // the old head is now part of h's list
    headers.reset(h);
  }
  if (body) {
    curl_slist* h = headers.get();
    if (content_type) h = curl_slist_append(h, (std::string("content-type: ") + content_type).c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    if (h) h = curl_slist_append(h, "Expect:");
    if (!h) return fail("HTTP client error: out of memory");
    (void)headers.release();  // the old head is now part of h's list
    headers.reset(h);
  }
  // curl keeps the pointer and does not copy the list, so headers has to live until the transfer
  // is over.
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (body) {
    // The explicit size lets a body with NUL bytes go out whole; without it curl would measure the
    // text with strlen. POSTFIELDS is not copied either, so the caller's bytes must stay in place
    // until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // Never a null pointer: curl would then read the body from stdin.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
  }

  CURLcode rc = curl_easy_perform(c);
  // stopped is checked first, because a handler's refusal also surfaces as a curl error: on_body
  // returning false gives a write error, yet body_error stays empty. A stop through options.stop
  // does not set stopped and is reported as body_error.
  if (st.stream && st.head_complete) {
    // A streaming caller sees every outcome once the head was read.
    if (st.stopped) st.head.stopped = true;
    else if (rc == CURLE_PARTIAL_FILE) st.head.body_cut_short = true;
    else if (rc != CURLE_OK) st.head.body_error = describe(rc, errbuf);
    return ApiReply{st.head.status, {}};
  }
  if (rc != CURLE_OK) {
    // A time-out while the body is read lands here as "Read error: "; the same curl code before
    // the head was complete becomes "license.net_timeout" below.
    if (st.head_complete) return fail("Read error: " + describe(rc, errbuf));
    return fail(map_network_error(rc, describe(rc, errbuf)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return ApiReply{static_cast<std::uint16_t>(status), std::move(st.body)};
}

// An empty variable counts as unset. Without the automation build flag the answer is null for
// every name, so callers fall back to their built-in values.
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

// The null body pointer, not the method text, is what makes perform skip the body options; an
// empty POST still passes a pointer to an empty view.
Result<ApiReply> api_get(const std::string& url, const ApiCallOptions& options) {
  CallState st;
  return perform("GET", url, nullptr, nullptr, options, st);
}

Result<ApiReply> api_post_json(const std::string& url, std::string_view json_text, const ApiCallOptions& options) {
  CallState st;
  return perform("POST", url, &json_text, "application/json", options, st);
}

Result<ApiReply> api_post_bytes(const std::string& url, std::string_view bytes, const char* content_type,
                                const ApiCallOptions& options) {
  CallState st;
  return perform("POST", url, &bytes, content_type, options, st);
}

// The first field of that name wins when it is repeated.
std::optional<std::string> ApiStreamHead::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> ApiStreamHead::content_length() const {
  // A body framed any other way (chunked) has no length known in advance.
  if (header("transfer-encoding")) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& [k, v] : headers) {
    if (k != "content-length") continue;
    // Nineteen digits at most keep the sum below from overflowing: 9999999999999999999 still fits
    // in 64 unsigned bits, while some 20-digit numbers do not.
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : v) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + std::uint64_t(ch - '0');
    }
    // Two fields "12" and "12" give 12; "12" and "13" give none.
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

Result<ApiStreamHead> api_get_stream(const std::string& url, const ApiCallOptions& options,
                                     const ApiStreamHandlers& handlers) {
  CallState st;
  st.stream = &handlers;
  // The returned reply only repeats the status; the head with its fields and the way the body
  // ended is in st.
  VPOS_TRY(perform("GET", url, nullptr, nullptr, options, st));
  return std::move(st.head);
}

// The time-out and unreachable texts are fixed keys and drop the detail; only the default case
// carries it on.
std::string map_network_error(int curl_code, std::string_view detail) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT: return "license.net_timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return "license.net_unreachable";
    default: return "Network error: " + std::string(detail);
  }
}

std::string url_encode_query_value(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The unsigned type keeps both table indexes within 0 to 15 for bytes above 127. '&' is 0x26 and
  // becomes "%26"; a two-byte UTF-8 character becomes two escapes.
  for (unsigned char ch : value) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '.' || ch == '_' || ch == '~';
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
