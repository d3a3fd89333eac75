/*
 * Runs the server side of HTTP/2 on nghttp2. Bytes given to receive fire callbacks that build one
 * Stream per request; dispatch hands a whole request to the router on another executor, and the
 * finished reply is posted back to the strand, where submit queues it and take_output collects the
 * bytes. The nghttp2 session, the stream map and the running count have no lock and rely on that
 * strand. start must come before receive. serve_http2 drives a session over TLS with a reader, a
 * writer and a watchdog; http2_exchange drives one in memory.
 */
#include "store_service/http/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <cctype>
#include <cstring>

namespace vpos {

namespace {

// The decoded header list of one request, counted as SETTINGS_MAX_HEADER_LIST_SIZE
// counts it (name, value and 32 octets a field), and the CONTINUATION frames
// that may follow its HEADERS frame. HPACK lets a few bytes on the wire
// name a large table entry again and again, so the bound is on what is
// decoded, never on what arrived.
constexpr size_t kMaxHeaderListSize = 64 * 1024;
// Enforced inside nghttp2 through a session option, whereas kMaxHeaderListSize is counted by
// H2Callbacks::header.
constexpr size_t kMaxContinuations = 8;

}  // namespace

// Lives from the request's first HEADERS until stream_close, which may come while its handler
// still runs; replies therefore find it again by id, not by pointer.
struct H2Session::Stream {
  HttpRequest request;
  size_t header_list_size = 0;
  bool headers_too_large = false;  // past kMaxHeaderListSize: nothing more is kept
  // Set once an answer is under way, so later DATA or END_STREAM cannot start a second one.
  bool dispatched = false;
  bool reset_after_reply = false;  // the client may still be sending a body we refused
  // Kept here because nghttp2 pulls the body piece by piece through read_body, long after submit
  // has returned.
  std::string reply_body;
  size_t sent = 0;
};

// The void pointer is the H2Session given to nghttp2 as user data in the constructor. Returning 0
// lets the session go on.
struct H2Callbacks {
  static H2Session& self(void* p) { return *static_cast<H2Session*>(p); }

  static H2Session::Stream* find(H2Session& s, int32_t id) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : it->second.get();
  }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    // Trailers are HEADERS frames too, but of another category; without this test they would
    // replace the request already gathered.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self(p).streams_[frame->hd.stream_id] = std::make_unique<H2Session::Stream>();
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* st = find(self(p), frame->hd.stream_id);
    if (!st || st->headers_too_large) return 0;
    // ":method" with "GET" counts 7 + 3 + 32 = 42. Sixteen fields counting 4096 each make exactly
    // 65536 and still pass; one more field does not.
    st->header_list_size += namelen + valuelen + 32;
    if (st->header_list_size > kMaxHeaderListSize) {
      // The rest is still decoded (the table must stay in step) but dropped.
      st->headers_too_large = true;
      st->request = HttpRequest{};
      return 0;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    // Other pseudo-headers, such as :scheme and :authority, match no branch and are dropped.
    if (n == ":method") {
      st->request.method = v;
    } else if (n == ":path") {
      st->request.target = v;
      st->request.path = target_path(v);
    } else if (!n.starts_with(':')) {
      st->request.headers.emplace_back(std::move(n), std::move(v));  // HTTP/2 names are lower case
    }
    return 0;
  }

  static int data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    auto& s = self(p);
    auto* st = find(s, id);
    if (!st || st->dispatched) return 0;
    auto& body = st->request.body;
    // Tested before appending, so the body never grows past 1048576 bytes: 1040000 held plus a
    // chunk of 16384 would be 1056384, and is refused.
    if (body.size() + len > kMaxRequestBody) {
      body.clear();
      st->request.body_too_large = true;
      st->reset_after_reply = true;
      s.dispatch(id, *st);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto& s = self(p);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !s.settings_received_) {
      s.settings_received_ = true;
      s.note_progress();
    }
    // nghttp2 reports a HEADERS frame here after its whole block is decoded, so headers_too_large
    // is final. This reply bypasses dispatch, so it adds its own content-length and leaves
    // running_ alone.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      if (auto* st = find(s, frame->hd.stream_id); st && st->headers_too_large && !st->dispatched) {
        // Answered at once, before any route; a body still coming is refused
        // by the reset that follows the reply.
        st->dispatched = true;
        st->reset_after_reply = true;
        HttpResponse reply = HttpResponse::text(431, "Request header fields too large");
        reply.headers.emplace_back("content-length", std::to_string(reply.body.size()));
        s.submit(frame->hd.stream_id, std::move(reply));
        return 0;
      }
    // The category is not tested here, since trailers may also carry the END_STREAM that completes
    // a request.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      if (auto* st = find(s, frame->hd.stream_id); st && !st->dispatched) s.dispatch(frame->hd.stream_id, *st);
    return 0;
  }

  static int frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
    auto& s = self(p);
    // END_STREAM is on HEADERS for a reply without a body and on the last DATA frame otherwise, so
    // the reset is queued only after the whole reply.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      if (auto* st = find(s, frame->hd.stream_id); st && st->reset_after_reply)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int stream_close(nghttp2_session*, int32_t id, uint32_t, void* p) {
    self(p).streams_.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* p) {
    auto* st = find(self(p), id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // A 40000-byte body read with a length of 16384 goes out as 16384, 16384 and 7232 bytes, the
    // last call also setting EOF.
    size_t n = std::min(length, st->reply_body.size() - st->sent);
    std::memcpy(buf, st->reply_body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
};

H2Session::H2Session(const Router& router, Executor strand, asio::any_io_executor handlers, std::function<void()> wake)
    : router_(router), strand_(std::move(strand)), handlers_(std::move(handlers)), wake_(std::move(wake)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::stream_close);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  nghttp2_option_set_max_continuations(options, kMaxContinuations);
  // The session keeps this as a raw pointer for its callbacks. It takes copies of the callbacks
  // and options, so both can be freed below.
  nghttp2_session_server_new2(&session_, cbs, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(cbs);
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

bool H2Session::start() {
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize}};
  return session_ && nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

bool H2Session::receive(const uint8_t* data, size_t len) {
  // The callbacks run inside this call, so requests may be dispatched before it returns.
  ssize_t rv = nghttp2_session_mem_recv(session_, data, len);
  if (rv < 0) {
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

std::string H2Session::take_output() {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    // The pointer is valid only until the next nghttp2_session_mem_send, hence the copy. The cap
    // below may be overshot by one chunk; callers call again until nothing comes.
    out.append(reinterpret_cast<const char*>(data), size_t(n));
    if (out.size() >= 256 * 1024) break;
  }
  return out;
}

bool H2Session::alive() const {
  // While a handler runs, nghttp2 may want nothing although a reply is still due, so running_
  // counts as well.
  return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_) || running_ > 0;
}

void H2Session::begin_shutdown() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  wake_();
}

void H2Session::dispatch(int32_t id, Stream& stream) {
  stream.dispatched = true;
  note_progress();
  ++running_;
  // Copied, because the stream may be erased while the handler is still working on the request.
  HttpRequest request = stream.request;
  request.from_register = from_register;
  const bool head = request.method == "HEAD";
  asio::co_spawn(handlers_, router_.handle(std::move(request)),
                 [self = shared_from_this(), id, head](std::exception_ptr e, HttpResponse reply) {
                   if (e) reply = HttpResponse::empty(500);
                   // The handler finishes on its own executor, so session state is touched only
                   // after this post. The length is taken before a HEAD body is cleared, so a
                   // 12-byte GET body still reports 12.
                   asio::post(self->strand_, [self, id, head, reply = std::move(reply)]() mutable {
                     --self->running_;
                     reply.headers.emplace_back("content-length", std::to_string(reply.body.size()));
                     if (head) reply.body.clear();
                     self->submit(id, std::move(reply));
                   });
                 });
}

void H2Session::submit(int32_t id, HttpResponse reply) {
  auto* st = H2Callbacks::find(*this, id);
  if (!st) {
    wake_();  // the stream went meanwhile; a finished handler may let the session end
    return;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  // Pseudo-headers must precede ordinary fields, so the status goes first.
  fields.emplace_back(":status", std::to_string(reply.status));
  for (auto& [n, v] : reply.headers) {
    std::string name = n;
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    fields.emplace_back(std::move(name), v);
  }
  std::vector<nghttp2_nv> nva;
  // nva points into the strings of fields, which must be complete by now, since growing the vector
  // would move them. nghttp2 copies them on submission.
  for (auto& [n, v] : fields)
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  st->reply_body = std::move(reply.body);
  st->sent = 0;
  nghttp2_data_provider provider{};
  provider.read_callback = H2Callbacks::read_body;
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), st->reply_body.empty() ? nullptr : &provider);
  note_progress();
  wake_();
}

asio::awaitable<void> serve_http2(TlsStream& stream, const Router& router, ConnectionControl& control) {
  auto strand = co_await asio::this_coro::executor;
  auto* strand_ptr = strand.target<H2Session::Executor>();
  if (!strand_ptr) co_return;
  // Never expires: it serves as a signal, and cancelling it wakes the writer.
  asio::steady_timer wake(strand, asio::steady_timer::time_point::max());
  auto session = std::make_shared<H2Session>(
      router, *strand_ptr, asio::any_io_executor(strand_ptr->get_inner_executor()), [&wake] { wake.cancel(); });
  session->from_register = control.from_register;
  if (!session->start()) co_return;
  bool reader_done = false;
  control.on_stop = [&] { session->begin_shutdown(); };

  // The connection's deadlines; a running handler holds them off. Past
  // one, the client is told GOAWAY (a register then opens a new connection
  // for its next request), and the connection is cut if that does not end
  // it within the write limit.
  const ConnectionLimits& limits = control.limits;
  bool told_to_go = false;
  std::function<void()> watch;
  Deadline watchdog(strand, [&] { watch(); });
  watch = [&] {
    if (told_to_go) return cut_connection(stream);
    // Until the client's SETTINGS arrive the shorter story is limits.headers, then limits.idle. If
    // the limit were 60 s and the last progress 45 s ago, the watchdog would be armed for the
    // remaining 15 s.
    const auto limit = session->settings_received() ? limits.idle : limits.headers;
    if (session->running() > 0) return watchdog.arm(limit);
    const auto due = session->last_progress() + limit;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) return watchdog.arm(due - now);
    told_to_go = true;
    session->begin_shutdown();
    watchdog.arm(limits.write);
  };
  watchdog.arm(limits.headers);

  // The reader feeds the session; this coroutine writes what it produces.
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64 * 1024);
        for (;;) {
          boost::system::error_code ec;
          size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec || !session->receive(buf.data(), n)) break;
          // Receiving may have queued output, such as a SETTINGS acknowledgement, without any
          // handler calling wake_.
          wake.cancel();
        }
        reader_done = true;
        wake.cancel();
      },
      asio::detached);

  for (;;) {
    std::string out = session->take_output();
    if (!out.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      session->note_progress();
      // Looks for output again before waiting, because a cancel that came during the write found
      // no waiter and left no trace.
      continue;
    }
    // Tested after the output is drained, so a GOAWAY queued by a failed receive is written before
    // the loop ends.
    if (!session->alive() || reader_done) break;
    boost::system::error_code ec;
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The callback refers to locals of this coroutine and must not outlast them.
  control.on_stop = nullptr;
  watchdog.disarm();
  // End the reader, then wait for it so nothing refers to this frame.
  boost::system::error_code ec;
  cut_connection(stream);
  // Loops because a handler's reply can also cancel the timer before the reader has ended.
  while (!reader_done) {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Handlers still running hold the session; they find no stream and stop.
}

std::string http2_exchange(const Router& router, std::string_view input) {
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  std::string output;
  auto session = std::make_shared<H2Session>(router, strand, ioc.get_executor(), [] {});
  asio::post(strand, [&] {
    session->start();
    session->receive(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  });
  // Collect output each time the context runs dry, until handlers are done.
  for (;;) {
    // A context that ran out of work stays stopped, and run would return at once without this.
    ioc.restart();
    ioc.run();
    std::string out = session->take_output();
    output += out;
    // Both tests are needed: output may remain past the cap in take_output, and a handler may
    // still owe a reply.
    if (out.empty() && session->running() == 0) break;
  }
  return output;
}

}  // namespace vpos
