// The maker API client: one HTTPS call per function, no shared state.
//
// api_base_url() is the built-in origin of the maker API (the CMake cache
// variable VORTHANE_API_BASE_URL, no trailing "/"). It deliberately ignores
// VORTHANE_API_URL and the setting `api_url`: calls made here (configuration,
// telemetry, crash reports, PIN recovery, cloud backups) never move to another
// host because of the environment or the database.
//
// api_get / api_post_json build a fresh libcurl handle per call with one total
// time limit (15 s by default: connect, send, head and body). Every HTTP status
// is a reply; failures are one text:
//   "license.net_timeout"      no complete response head within the limit
//   "license.net_unreachable"  name resolution or TCP connect failed
//   "Network error: " + text   any other send failure (a bad URL included)
//   "Read error: " + text      the head arrived but the body did not (time-out too)
//   "HTTP client error: " + text   the client could not be built
// Nothing is retried or logged here.
//
// Tests: ApiCallOptions::timeout shortens the limit, and ApiCallOptions::ca_file
// names a PEM file trusted instead of the system store (the loopback test
// server's certificate). Verification of the peer and its host name is always
// on. In a build configured with VORTHANE_AUTOMATION=ON only, the environment
// variables VORTHANE_TEST_API_URL (base address) and VORTHANE_TEST_CA_FILE
// (trust file) do the same for whole-program tests; other builds ignore them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

struct ApiReply {
  std::uint16_t status = 0;
  std::string body;
};

struct ApiCallOptions {
  std::chrono::milliseconds timeout{15000};  // the whole call
  std::string ca_file;                       // empty: the system trust store
  // Extra request headers, "name: value" each (never logged).
  std::vector<std::string> headers{};
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's default
  // A call that receives nothing for this long fails (0: no such limit).
  std::chrono::seconds read_timeout{0};
  // A stop requested here ends the call within about a second, whatever
  // stage it is at, with a "Network error: " failure: a background loop that
  // is told to stop does not wait for a peer that does not answer.
  std::stop_token stop{};
};

// The options a normal call uses (15 s; in automation builds the test CA file).
ApiCallOptions default_api_call_options();

// Where a caller sends its maker API calls: the base address and call options.
struct MakerApi {
  std::string base_url;
  ApiCallOptions call;
};
MakerApi default_maker_api();  // {api_base_url(), default_api_call_options()}

std::string api_base_url();

Result<ApiReply> api_get(const std::string& url, const ApiCallOptions& options = default_api_call_options());
// Sends json_text unchanged with exactly one "content-type: application/json".
Result<ApiReply> api_post_json(const std::string& url, std::string_view json_text,
                               const ApiCallOptions& options = default_api_call_options());

// Sends bytes unchanged with "content-type: " + content_type (none when
// content_type is null: an empty POST such as a cancel).
Result<ApiReply> api_post_bytes(const std::string& url, std::string_view bytes, const char* content_type,
                                const ApiCallOptions& options = default_api_call_options());

// A streamed GET: the head goes to on_head once it is complete, then the
// body to on_body chunk by chunk, never held whole. Either handler returns
// false to stop the transfer. Failures before a head arrived are the texts
// above; afterwards the head comes back with how the body ended.
struct ApiStreamHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  bool stopped = false;                                      // a handler stopped the transfer
  bool body_cut_short = false;                               // the connection ended before the announced length
  std::optional<std::string> body_error;                     // any other failure while reading the body

  std::optional<std::string> header(std::string_view name) const;
  // The length announced in advance: one decimal content-length (repeated
  // only with the same value) and no transfer-encoding; otherwise none.
  std::optional<std::uint64_t> content_length() const;
};
struct ApiStreamHandlers {
  std::function<bool(const ApiStreamHead&)> on_head;
  std::function<bool(std::string_view)> on_body;
};
Result<ApiStreamHead> api_get_stream(const std::string& url, const ApiCallOptions& options,
                                     const ApiStreamHandlers& handlers);

// Failure text for a libcurl send failure (a CURLcode) with its detail text.
std::string map_network_error(int curl_code, std::string_view detail);

// Percent-encodes a query value (everything but RFC 3986 unreserved characters).
std::string url_encode_query_value(std::string_view value);

}  // namespace vpos
