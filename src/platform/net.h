// The socket calls of the HTTP server, over BSD sockets on Linux and Winsock
// on Windows. Sockets are held as int on both (Winsock's handle values fit).
#pragma once

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace gb::platform {

#ifdef _WIN32
inline constexpr int kShutWrite = SD_SEND;
inline constexpr int kShutBoth = SD_BOTH;
#else
inline constexpr int kShutWrite = SHUT_WR;
inline constexpr int kShutBoth = SHUT_RDWR;
#endif

// One entry for pollSockets.
inline pollfd pollEntry(int s, short events) {
  pollfd p{};
  p.fd = static_cast<decltype(p.fd)>(s);
  p.events = events;
  return p;
}

// The last socket call's error as text.
std::string socketErrorText();
// True when the last socket call was only interrupted and may be repeated.
bool socketInterrupted();

// A TCP socket, not inherited by children; -1 on failure.
int newTcpSocket();
// Accepts a connection (not inherited by children); -1 on failure.
int acceptSocket(int listener);
// True when accepting failed for want of descriptors, which passes.
bool acceptShortOfDescriptors();
int closeSocket(int s);
int pollSockets(pollfd* fds, unsigned n, int timeoutMs);
long sendSome(int s, const char* data, size_t n);  // never raises SIGPIPE
long recvSome(int s, char* buf, size_t n);
int shutdownSocket(int s, int how);
void setSendTimeout(int s, int seconds);
// Lets a relaunch bind while the old process's connections linger, and no
// other program take the port from us while we listen.
void setListenerReuse(int s);

// A pair of connected descriptors that poll() can watch: writing a byte to
// [1] wakes a poll on [0]. False when it can't be made.
bool makeWakePair(int fds[2]);
void wake(int fd);
void closeWake(int fd);

}  // namespace gb::platform
