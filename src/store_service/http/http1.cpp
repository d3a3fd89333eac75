// The only translation unit with Beast's HTTP headers: they are slow to compile.
#include "store_service/http/http1.hpp"

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace vpos {
namespace beast = boost::beast;
namespace http = beast::http;
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string lower(beast::string_view s) {
  std::string out(s.data(), s.size());
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the request's framing is one this server can tell apart from the
// next request on the connection. A Transfer-Encoding whose final coding is
// not chunked (or that names chunked twice, or comes with HTTP/1.0) leaves
// the body's length unknown: the parser would take the body for the next
// request, the shape of request smuggling. An HTTP/1.1 request without a
// Host, or any request with two, is malformed as well. Such a request gets
// 400 and the connection closes.
bool framing_is_sound(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  size_t hosts = 0;
  bool coded = false;
  std::vector<std::string> codings;
  for (const auto& f : header) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() != http::field::transfer_encoding) continue;
    coded = true;
    for (auto coding : http::token_list{f.value()}) codings.push_back(lower(coding));
  }
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return false;
  if (!coded) return true;
  if (header.version() < 11 || codings.empty() || codings.back() != "chunked") return false;
  return std::count(codings.begin(), codings.end(), "chunked") == 1;
}

HttpRequest to_request(const http::request<http::string_body>& r) {
  HttpRequest out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  out.path = target_path(out.target);
  for (const auto& f : r) out.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
  out.body = r.body();
  return out;
}

template <class Stream>
asio::awaitable<void> write_reply(Stream& stream, const HttpResponse& reply, bool head, bool keep_alive) {
  http::response<http::string_body> res;
  res.result(reply.status);
  res.version(11);
  for (const auto& [n, v] : reply.headers) res.set(n, v);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(reply.body.size());
    http::response_serializer<http::string_body> sr(res);
    sr.split(true);
    boost::system::error_code ec;
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  res.body() = reply.body;
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// Returns true when the connection ends with request bytes left unread (a
// body over the limit): the caller then reads and drops them for a moment
// before closing, so the client sees the reply rather than a reset.
//
// nothing_waiting tells whether no request bytes have arrived unread (a
// connection between requests); only such a connection is closed at once by
// a graceful stop, also when the stop came while it was still being set up.
//
// cut ends the connection's waits when a deadline of control.limits passes.
template <class Stream, class NothingWaiting, class CancelRead>
asio::awaitable<bool> serve(Stream& stream, const Router& router, ConnectionControl& control,
                            NothingWaiting nothing_waiting, CancelRead cancel_read, std::function<void()> cut) {
  const ConnectionLimits& limits = control.limits;
  Deadline deadline(co_await asio::this_coro::executor, std::move(cut));
  beast::flat_buffer buffer;
  bool reading_idle = false;
  control.on_stop = [&] {
    if (reading_idle && nothing_waiting()) cancel_read();
  };
  for (;;) {
    if (control.stopping && buffer.size() == 0 && nothing_waiting()) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    parser.header_limit(kMaxHeaderBytes);
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      // Between requests: the only wait a graceful stop may cut short.
      reading_idle = true;
      deadline.arm(limits.idle);
      size_t n = co_await stream.async_read_some(buffer.prepare(16384), asio::redirect_error(asio::use_awaitable, ec));
      reading_idle = false;
      if (ec) break;
      buffer.commit(n);
    }
    deadline.arm(limits.headers);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !framing_is_sound(parser)) {
      deadline.arm(limits.write);
      co_await write_reply(stream, HttpResponse::text(400, "Bad request"), false, false);
      break;
    }
    bool too_large = false;
    if (!ec) {
      deadline.arm(limits.body);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline.disarm();
    if (ec == http::error::header_limit) {
      deadline.arm(limits.write);
      co_await write_reply(stream, HttpResponse::text(431, "Request header fields too large"), false, false);
      break;
    } else if (ec == http::error::body_limit) {
      too_large = true;
    } else if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
               ec == asio::ssl::error::stream_truncated) {
      break;
    } else if (ec) {
      if (parser.is_header_done() || buffer.size() > 0) {
        deadline.arm(limits.write);
        co_await write_reply(stream, HttpResponse::text(400, "Bad request"), false, false);
      }
      break;
    }
    HttpRequest request = to_request(parser.get());
    request.from_register = control.from_register;
    request.body_too_large = too_large;
    if (too_large) request.body.clear();
    const bool head = request.method == "HEAD";
    const bool keep_alive = parser.get().keep_alive() && !too_large;
    HttpResponse reply = co_await router.handle(std::move(request));
    deadline.arm(limits.write);
    co_await write_reply(stream, reply, head, keep_alive && !control.stopping);
    deadline.disarm();
    if (too_large) {
      control.on_stop = nullptr;
      co_return true;
    }
    if (!keep_alive || control.stopping) break;
  }
  control.on_stop = nullptr;
  co_return false;
}

}  // namespace

asio::awaitable<void> serve_http1(TlsStream& stream, const Router& router, ConnectionControl& control) {
  auto nothing_waiting = [&stream] {
    boost::system::error_code ec;
    return SSL_pending(stream.native_handle()) == 0 && stream.next_layer().available(ec) == 0;
  };
  auto cancel_read = [&stream] {
    boost::system::error_code ec;
    stream.next_layer().cancel(ec);
  };
  bool unread =
      co_await serve(stream, router, control, nothing_waiting, cancel_read, [&stream] { cut_connection(stream); });
  if (!unread) co_return;
  // Lingering close: drop what the client is still sending, for at most a
  // few seconds and a few MiB.
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
  limit.async_wait([&stream](boost::system::error_code ec) {
    if (!ec) stream.next_layer().cancel(ec);
  });
  std::vector<char> sink(65536);
  size_t dropped = 0;
  while (dropped < 8 * kMaxRequestBody) {
    boost::system::error_code ec;
    size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  limit.cancel();
}

std::string http1_exchange(const Router& router, std::string_view input) {
  asio::io_context ioc;
  beast::test::stream server(ioc), client(ioc);
  server.connect(client);
  server.append(beast::string_view(input.data(), input.size()));
  server.close_remote();  // the server reads the input, then the end of the stream
  ConnectionControl control;
  asio::co_spawn(ioc,
                 serve(
                     server, router, control, [] { return true; }, [] {}, [&server] { server.close(); }),
                 asio::detached);
  ioc.run();
  return std::string(client.str());
}

}  // namespace vpos
