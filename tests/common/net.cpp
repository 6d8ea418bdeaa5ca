/*
 * Opens loopback TCP sockets for tests: one listening on a port the system picks, and one
 * connecting to a given port. It also sets a receive timeout in each platform's own form.
 */
#include "common/net.h"

#include <cstdint>

#include "platform/net.h"

namespace gb::test {

int listenLoopback(int& port) {
  int fd = platform::newTcpSocket();
  if (fd < 0) return -1;
  // The port stays zero in the zeroed address, so bind picks a free one, which getsockname then
  // reads back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // If bind, listen or getsockname fails, the socket is closed and -1 is returned, and `port` is
    // left unchanged.
    platform::closeSocket(fd);
    return -1;
  }
  // sin_port is in network byte order and is converted to a plain number here.
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = platform::newTcpSocket();
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    platform::closeSocket(fd);
    return -1;
  }
  return fd;
}

void setReceiveTimeout(int fd, int seconds) {
#ifdef _WIN32
  // Windows takes a DWORD of milliseconds, so 5 seconds becomes 5000. Elsewhere it takes a timeval
  // of seconds and microseconds.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
}

}  // namespace gb::test
