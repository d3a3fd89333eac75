// HTTP/1.1 on one connection (Boost.Beast), requests answered one after
// another through the router; keep-alive as the client asks.
//
// A body over kMaxRequestBody is not read: the router answers (413 for a
// known route) and the connection closes. A request that does not parse
// gets 400, and headers over 64 KiB get 431; the connection then closes.
// So does a request whose framing is unsound (RFC 9112): a Transfer-Encoding
// other than one final chunked, no Host in HTTP/1.1, or two Host fields.
// Nothing after it on the connection is read as a request.
// HEAD gets the GET reply's headers and content-length, no body. The
// connection closes, without a reply, when the peer is slower than the
// deadlines of control.limits: idle between requests, headers, body, and the
// sending of each reply.
#pragma once

#include <string>
#include <string_view>

#include "common/async.hpp"
#include "store_service/http/connection.hpp"
#include "store_service/http/router.hpp"

namespace vpos {

asio::awaitable<void> serve_http1(TlsStream& stream, const Router& router, ConnectionControl& control);

// The bytes the server sends back for raw request bytes, over an in-memory
// stream (tests and the fuzz target): the exchange runs to its end.
std::string http1_exchange(const Router& router, std::string_view input);

}  // namespace vpos
