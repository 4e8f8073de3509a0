// The development-server probe: a listening socket answers, a closed port
// and a listener that cannot take the connection do not, and a probe never
// blocks for long.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "app/verdel_web_host_controller.h"

namespace tamboril::app {
namespace {

// A socket bound to a free port on 127.0.0.1.
struct BoundSocket {
  BoundSocket() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~BoundSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

// Connects without waiting; the socket stays open until the test ends.
int connectNonBlocking(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// Probes `port`, checking that the answer comes within a generous bound.
bool probe(int port) {
  const auto start = std::chrono::steady_clock::now();
  const bool answer = VerdelIsDevServerRunning(port);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  return answer;
}

TEST(DevServerProbe, ListeningPortAnswersClosedPortDoesNot) {
  BoundSocket listening;
  ASSERT_EQ(::listen(listening.fd, 8), 0);
  EXPECT_TRUE(probe(listening.port));
  EXPECT_TRUE(probe(listening.port));  // the probe closes its connection; it can ask again

  BoundSocket closed;
  const int port = closed.port;
  ::close(closed.fd);
  closed.fd = -1;
  EXPECT_FALSE(probe(port));

  for (int bad : {0, -1, 65536}) EXPECT_FALSE(probe(bad)) << bad;
}

TEST(DevServerProbe, ListenerWithAFullQueueTimesOut) {
  // Nobody accepts and the queue is full: the connection attempt is not
  // answered, and the send time-out ends it.
  BoundSocket listening;
  ASSERT_EQ(::listen(listening.fd, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(connectNonBlocking(listening.port));
  EXPECT_FALSE(probe(listening.port));
  for (int fd : waiting) ::close(fd);
}

}  // namespace
}  // namespace tamboril::app
