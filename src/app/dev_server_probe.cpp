/*
 * Tells whether something accepts TCP connections on a port of this machine, by opening an IPv4
 * loopback connection and closing it without sending data.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "app/verdel_web_host_controller.h"

namespace tamboril::app {

bool VerdelIsDevServerRunning(int port) {
  // Keeps the 16-bit cast below from wrapping: 65537 would otherwise probe port 1.
  if (port <= 0 || port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The send time-out bounds the connection attempt.
  timeval timeout{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace tamboril::app
