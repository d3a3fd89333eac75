// Descriptors closed on a helper thread: waiting for them, and a forked
// child, which has none of its parent's helpers, never waiting for theirs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "db_crypto/retired_file.hpp"
#include "support/eventually.hpp"

using namespace vpos;
using namespace vpos::testing;

namespace {

// A loopback connection whose client end, once closed, keeps its close
// waiting: its send buffer is full, the peer reads nothing, and it lingers.
// Closing the server end lets that close return.
struct LingeringClose {
  int listener = -1, client = -1, server = -1;
  LingeringClose() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    server = ::accept(listener, nullptr, nullptr);
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    std::vector<char> chunk(1 << 16, 'x');
    while (::write(client, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
    linger l{1, 600};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  bool ready() const { return server >= 0; }
  void release() {
    if (server >= 0) ::close(server);
    server = -1;
  }
  ~LingeringClose() {
    release();
    if (listener >= 0) ::close(listener);
  }
};

}  // namespace

TEST(RetiredFile, AForkedChildDoesNotWaitForItsParentsCloses) {
  LingeringClose slow;
  ASSERT_TRUE(slow.ready());
  close_in_background(UniqueFd(slow.client));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    wait_for_background_closes();
    ::_exit(0);
  }
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the child waited for a close it has no helper for";
  // The parent's own close ends once the peer goes, and is waited for.
  slow.release();
  wait_for_background_closes();
  EXPECT_EQ(::fcntl(slow.client, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}
