// A TCP proxy on 127.0.0.1 in front of the store, for tests of lost
// replies. It passes bytes both ways until told otherwise:
//   swallow_replies()  from now on the store's bytes are thrown away, so a
//                      request still reaches the store but its reply never
//                      reaches the client;
//   cut()              closes every connection it carries;
//   refuse()           new connections are closed at once, so nothing
//                      reaches the store.
// It knows nothing of TLS or HTTP: the client and the store speak through
// it end to end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vpos::testing {

class LoopbackProxy {
 public:
  explicit LoopbackProxy(uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
      throw std::system_error(errno, std::generic_category(), "loopback proxy");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    cut();
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : pumps_) t.join();
  }

  uint16_t port() const { return port_; }
  void swallow_replies() { swallow_ = true; }
  void pass_replies() { swallow_ = false; }
  void refuse() { refuse_ = true; }
  void cut() {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Bytes of the store thrown away so far.
  size_t swallowed() const { return swallowed_; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void accept_loop() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      if (stopping_ || refuse_) {
        ::close(client);
        continue;
      }
      int store = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(target_);
      if (::connect(store, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(store);
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(client);
      open_.push_back(store);
      pumps_.emplace_back([this, client, store] { pump(client, store); });
    }
  }

  void pump(int client, int store) {
    char buf[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {store, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 1 && swallow_) {
          swallowed_ += size_t(n);
          continue;
        }
        if (::send(fds[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, client);
    std::erase(open_, store);
    ::close(client);
    ::close(store);
  }

  uint16_t target_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false}, swallow_{false}, refuse_{false};
  std::atomic<size_t> swallowed_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

}  // namespace vpos::testing
