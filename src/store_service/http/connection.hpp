// What the listener and one connection's protocol loop share: the request
// to stop, and the loop's answer to it. Both are touched on the
// connection's strand only.
//
// When the server stops gracefully it sets stopping and calls on_stop; the
// loop then finishes the requests it has begun and closes: HTTP/1.1 answers
// the request in progress with "connection: close" (an idle connection is
// closed at once), HTTP/2 sends GOAWAY and ends once its open streams are
// answered. force_close ends the connection whatever it is doing.
#pragma once

#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <functional>

namespace vpos {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct ConnectionControl {
  bool stopping = false;
  std::function<void()> on_stop;
};

}  // namespace vpos
