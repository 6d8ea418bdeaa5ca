/*
 * Implements the same socket layer over Winsock, casting between the int callers hold and SOCKET.
 * Winsock is started by the first newTcpSocket, so sockets come from it or from acceptSocket on a
 * listener it made, and each is marked non-inheritable. As WSAPoll watches only sockets, the wake
 * pair is a loopback TCP connection.
 */
#include <algorithm>
#include <mutex>

#include "platform/net.h"
#include "platform/windows_text.h"

namespace gb::platform {

namespace {

void startWinsock() {
  static std::once_flag once;
  // call_once runs WSAStartup a single time even when several threads open their first sockets
  // together.
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Maps INVALID_SOCKET to -1 and clears the inherit flag by hand, as accept has no flag to do it at
// creation.
int noInherit(SOCKET s) {
  if (s == INVALID_SOCKET) return -1;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

}  // namespace

std::string socketErrorText() { return systemErrorText(static_cast<unsigned long>(::WSAGetLastError())); }
bool socketInterrupted() {
  int e = ::WSAGetLastError();
  return e == WSAEINTR || e == WSAEWOULDBLOCK;
}

int newTcpSocket() {
  startWinsock();
  return noInherit(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}
int acceptSocket(int listener) {
  return noInherit(::accept(static_cast<SOCKET>(listener), nullptr, nullptr));
}
bool acceptShortOfDescriptors() {
  return ::WSAGetLastError() == WSAEMFILE || ::WSAGetLastError() == WSAENOBUFS;
}
int closeSocket(int s) { return ::closesocket(static_cast<SOCKET>(s)); }
int pollSockets(pollfd* fds, unsigned n, int timeoutMs) { return ::WSAPoll(fds, n, timeoutMs); }
long sendSome(int s, const char* data, size_t n) {
  // Capping the length at 1 << 30 keeps it within Winsock's int count; a longer buffer is sent in
  // part, as with any short send.
  return ::send(static_cast<SOCKET>(s), data, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}
long recvSome(int s, char* buf, size_t n) {
  return ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}
int shutdownSocket(int s, int how) { return ::shutdown(static_cast<SOCKET>(s), how); }

void setSendTimeout(int s, int seconds) {
  // Winsock takes the timeout as a DWORD of milliseconds rather than a timeval: 5 seconds becomes
  // 5000.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
}

void setListenerReuse(int s) {
  // Windows binds over lingering connections by default; its SO_REUSEADDR
  // would instead let another program take the port, which this forbids.
  int one = 1;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
}

bool makeWakePair(int fds[2]) {
  // WSAPoll watches sockets only: a loopback connection stands in for a pipe.
  int listener = newTcpSocket();
  if (listener < 0) return false;
  // Port 0 lets the system choose a free loopback port, which getsockname then writes back into
  // addr for the connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  int a = -1, b = -1;
  if (::bind(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(static_cast<SOCKET>(listener), 1) == 0 &&
      ::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    b = newTcpSocket();
    if (b >= 0 && ::connect(static_cast<SOCKET>(b), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      a = acceptSocket(listener);
    // Another program may have connected first; only our own other end will do.
    sockaddr_in ours{}, peer{};
    int l1 = sizeof ours, l2 = sizeof peer;
    // b's local port matching the accepted socket's remote port, both on loopback, shows that the
    // accepted connection is b's.
    if (a >= 0 && (::getsockname(static_cast<SOCKET>(b), reinterpret_cast<sockaddr*>(&ours), &l1) != 0 ||
                   ::getpeername(static_cast<SOCKET>(a), reinterpret_cast<sockaddr*>(&peer), &l2) != 0 ||
                   ours.sin_port != peer.sin_port)) {
      closeSocket(a);
      a = -1;
    }
  }
  closeSocket(listener);
  if (a < 0) {
    if (b >= 0) closeSocket(b);
    return false;
  }
  // fds[0], the accepted end, is the one polled; fds[1], the connecting end, is the one wake
  // writes to.
  fds[0] = a;
  fds[1] = b;
  return true;
}

void wake(int fd) {
  char b = 1;
  sendSome(fd, &b, 1);
}
void closeWake(int fd) { closeSocket(fd); }

}  // namespace gb::platform
