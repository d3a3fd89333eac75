/*
 * Delivers a finished byte buffer to a printer over TCP or through a filesystem path, chosen by
 * the target's prefix. The TCP route parses or resolves the address, tries the results in turn
 * until one connects, then writes under a socket send time-out. The path route opens without
 * blocking and polls when a write would block. Both fix a deadline at the start and cut later
 * waits to what is left of it, and both loop because one write may take only part of the buffer.
 */
#include "printer/printer_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/bounded_call.hpp"
#include "common/page_path.hpp"
#include "common/unique_fd.hpp"
#include "printer/receipt_text.hpp"

namespace vpos {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) { return std::strerror(err); }

// Clamped at 0 because poll() takes a negative time-out as waiting for ever. With 3200 ms left and
// a cap of 5000 the result is 3200; with 90000 ms left it is 5000.
int remaining_ms(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  return static_cast<int>(std::min(left, cap).count());
}

// Literal "a.b.c.d:port" or "[v6]:port".
std::optional<sockaddr_storage> parse_literal_address(std::string_view s, socklen_t& len) {
  auto parse_port = [](std::string_view p) -> std::optional<uint16_t> {
    // Five digits keep v below 100000, so the arithmetic cannot overflow before the range check.
    // Signs and spaces are refused; port 0 passes.
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
  };
  sockaddr_storage ss{};
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // A colon must follow the bracket directly. With the bracket at index 4, the host is the three
    // characters at 1 to 3 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    std::string host(s.substr(1, close - 1));
    auto port = parse_port(s.substr(close + 2));
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (!port || inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return std::nullopt;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(*port);
    len = sizeof(sockaddr_in6);
    return ss;
  }
  // A host name also gets this far, fails inet_pton below, and the empty result sends resolve() on
  // to the lookup.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  // inet_pton takes only the four-part dotted decimal form.
  if (!port || inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return std::nullopt;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(*port);
  len = sizeof(sockaddr_in);
  return ss;
}

// The length travels with the address because connect() needs the size of the family in use, not
// that of the storage.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The system resolver has no time-out of its own: a lookup that hangs is
// given up after the connect time-out (and never past the whole send's end).
Result<std::vector<Address>> lookup(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  return call_within<std::vector<Address>>(limit, "name resolution timed out",
                                           [host, port]() -> Result<std::vector<Address>> {
                                             // Host and port are captured by value so that the
                                             // callback does not lean on this frame, should it
                                             // still be running when the limit passes.
                                             addrinfo hints{};
                                             hints.ai_family = AF_UNSPEC;
                                             // Without a socket type getaddrinfo may list the same
                                             // address once per type, and each copy would be
                                             // tried.
                                             hints.ai_socktype = SOCK_STREAM;
                                             addrinfo* res = nullptr;
                                             int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
                                             // EAI_SYSTEM means the cause is in errno; the other
                                             // codes have their own texts.
                                             if (rc != 0)
                                               return fail(rc == EAI_SYSTEM ? os_error(errno) : gai_strerror(rc));
                                             std::vector<Address> out;
                                             for (addrinfo* ai = res; ai; ai = ai->ai_next) {
                                               // The port is written below through one of two known
                                               // layouts, so other families are left out. It has to
                                               // be filled in because the lookup was made without a
                                               // service.
                                               if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
                                               Address a;
                                               std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
                                               a.len = ai->ai_addrlen;
                                               if (ai->ai_family == AF_INET)
                                                 reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
                                               else reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
                                               out.push_back(a);
                                             }
                                             // The entries have been copied by now, and freeing
                                             // before the empty check covers both returns.
                                             freeaddrinfo(res);
                                             if (out.empty()) return fail("could not resolve to any addresses");
                                             return out;
                                           });
}

// A literal address needs no resolver, so it is tried first and the time limit matters only for
// names.
Result<std::vector<Address>> resolve(std::string_view rest, std::chrono::milliseconds limit) {
  socklen_t len = 0;
  if (auto lit = parse_literal_address(rest, len)) return std::vector<Address>{Address{*lit, len}};
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(rest.substr(0, colon));
  std::string_view port_text = rest.substr(colon + 1);
  bool numeric = !port_text.empty() && port_text.size() <= 5 &&
                 port_text.find_first_not_of("0123456789") == std::string_view::npos;
  // The digit check must come first: stoul then sees one to five digits, at most 99999, and cannot
  // throw.
  if (!numeric || std::stoul(std::string(port_text)) > 65535) return fail("invalid port value");
  return lookup(host, static_cast<uint16_t>(std::stoul(std::string(port_text))), limit);
}

// Connects with a time-out: a non-blocking connect, then a wait for the
// socket to become writable. The socket is blocking again on success.
Result<UniqueFd> connect_one(const Address& a, const PrinterTimeouts& t, Clock::time_point deadline) {
  UniqueFd s(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return fail(os_error(errno));
  int rc;
  do rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len);
  while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EINPROGRESS) return fail(os_error(errno));
  // A connect can also succeed at once, and then there is nothing to wait for.
  if (rc < 0) {
    // Each address gets its own connect time-out, cut short by the end of the whole send. With the
    // defaults, an attempt started after 118 s gets 2 s instead of 5.
    const auto attempt_end = std::min(deadline, Clock::now() + t.connect);
    for (;;) {
      pollfd p{s.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, remaining_ms(attempt_end, t.connect));
      // The wait is worked out afresh on each round, so interrupting signals do not extend it.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error(errno));
      if (n == 0) return fail(os_error(ETIMEDOUT));
      break;
    }
    // Writable means only that the attempt has ended. SO_ERROR tells success from, say, a refused
    // connection.
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &el) < 0) return fail(os_error(errno));
    if (err != 0) return fail(os_error(err));
  }
  // The send time-out works on blocking sends; left non-blocking, a full socket buffer would fail
  // at once with EAGAIN.
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(os_error(errno));
  return s;
}

Result<void> set_send_timeout(int fd, std::chrono::milliseconds ms) {
  if (ms.count() <= 0) ms = std::chrono::milliseconds(1);  // 0 would mean "never"
  timeval tv{};
  // 10500 ms becomes 10 s and 500000 microseconds; tv_usec has to stay below one million.
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) return fail(os_error(errno));
  return {};
}

Result<void> send_tcp(std::string_view rest, std::span<const uint8_t> bytes, const PrinterTimeouts& t) {
  // Taken before resolving, so the lookup and failed attempts use up the same budget as the
  // writes.
  const auto deadline = Clock::now() + t.total;
  auto addrs = resolve(rest, std::min(t.connect, t.total));
  if (!addrs) return wrap("Printer connect", addrs.error());

  std::optional<UniqueFd> sock;
  // Replaced by each failed attempt, so when no address connects the caller sees the cause of the
  // last one tried.
  Error last{"could not resolve to any addresses"};
  for (const Address& a : *addrs) {
    auto s = connect_one(a, t, deadline);
    if (s) {
      sock.emplace(std::move(*s));
      break;
    }
    last = s.error();
    if (Clock::now() >= deadline) break;
  }
  if (!sock) return wrap("Printer connect", last);

  if (auto r = set_send_timeout(sock->get(), t.send); !r) return wrap("Printer timeout set", r.error());

  size_t off = 0;
  while (off < bytes.size()) {
    // Each write waits at most the send time-out, and never past the end of
    // the whole send.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return wrap("Printer write", Error{os_error(ETIMEDOUT)});
    // With 4 s left and a send time-out of 10 s, the socket is told to wait 4 s. The time left
    // only shrinks, so the value never has to be raised again.
    if (left < t.send) {
      if (auto r = set_send_timeout(sock->get(), left); !r) return wrap("Printer timeout set", r.error());
    }
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a signal. A send that
    // times out after taking some bytes returns their count, and the loop carries on from there.
    ssize_t n = ::send(sock->get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wrap("Printer write", Error{os_error(errno)});
    if (n == 0) return wrap("Printer write", Error{"failed to write whole buffer"});
    off += static_cast<size_t>(n);
  }
  return {};
}

// Keeps a broken pipe from killing the process while a path target is
// written (write() has no MSG_NOSIGNAL): SIGPIPE is blocked on this thread and
// one raised by our own write is taken off the pending set before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    // A SIGPIPE already pending is not ours, so the destructor must know to leave it alone.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeGuard() {
    // If blocking failed, old_ holds no mask to restore.
    if (!blocked_) return;
    if (!was_pending_) {
      // The zero time-out makes this a check, not a wait: it ends at once when nothing is pending.
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    // Last, because a SIGPIPE of ours still pending here would be delivered on unblocking.
    // Restoring the old mask keeps the signal blocked for a caller that had blocked it.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

// A path: a device node, a FIFO, or a file (appended to, or created; never
// truncated), with the rules of every path the page gives (page_path.hpp):
// absolute, outside the application data directory, the last component
// never a link. It is opened without blocking so that a FIFO or device with
// nobody behind it fails at once instead of hanging, and every write waits
// at most the send time-out.
Result<void> send_path(std::string_view path, std::span<const uint8_t> bytes, const PrinterTimeouts& t,
                       const std::filesystem::path& protected_dir) {
  const auto deadline = Clock::now() + t.total;
  // Declared before the descriptor, so it is destroyed after it and covers the writes and any
  // close on an error return.
  SigpipeGuard no_sigpipe;
  auto opened = open_page_file_for_writing(path, protected_dir);
  if (!opened) return wrap("Printer write", opened.error());
  UniqueFd f = std::move(*opened);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(f.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{f.get(), POLLOUT, 0};
      // Waits for the send time-out or the time left, whichever is shorter; past the deadline it
      // only checks the present state.
      int rc = ::poll(&p, 1, remaining_ms(deadline, t.send));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return wrap("Printer write", Error{os_error(errno)});
      if (rc == 0) return wrap("Printer write", Error{os_error(ETIMEDOUT)});
      // poll() reports errors and hang-ups without being asked. If POLLOUT is set as well, the
      // write is tried again and gives the actual cause.
      if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLOUT))
        return wrap("Printer write", Error{os_error(EPIPE)});
      continue;
    }
    if (n < 0) return wrap("Printer write", Error{os_error(errno)});
    if (n == 0) return wrap("Printer write", Error{"failed to write whole buffer"});
    off += static_cast<size_t>(n);
  }
  // Closed by hand because some filesystems report a delayed write error only here. release()
  // gives up ownership first, so the descriptor is not closed twice.
  if (::close(f.release()) < 0) return wrap("Printer write", Error{os_error(errno)});
  return {};
}

}  // namespace

Result<void> send_to_printer(std::string_view target, std::span<const uint8_t> bytes, const PrinterTimeouts& t,
                             const std::filesystem::path& protected_dir) {
  constexpr std::string_view kTcp = "tcp://";
  if (target.starts_with(kTcp)) return send_tcp(target.substr(kTcp.size()), bytes, t);
  std::u32string chars = utf8_to_u32(target);
  // all_of is true for an empty range, so an empty target is reported here too, like one made up
  // of spaces.
  if (std::all_of(chars.begin(), chars.end(), is_unicode_whitespace)) return fail("No printer target configured");
  return send_path(target, bytes, t, protected_dir);
}

}  // namespace vpos
