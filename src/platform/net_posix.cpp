/*
 * Implements the socket layer on Linux as thin wrappers over the BSD calls, each returning the
 * system's own result, so callers read errno through socketErrorText, socketInterrupted or
 * acceptShortOfDescriptors straight after a failed call. Descriptors are made close-on-exec as
 * they are created, and the wake pair is a pipe.
 */
#include "platform/net.h"
#include "util/files.h"

namespace gb::platform {

std::string socketErrorText() { return errnoText(errno); }
bool socketInterrupted() { return errno == EINTR || errno == EAGAIN; }

int newTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int acceptSocket(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
bool acceptShortOfDescriptors() { return errno == EMFILE || errno == ENFILE; }
int closeSocket(int s) { return ::close(s); }
int pollSockets(pollfd* fds, unsigned n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }
// MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of a SIGPIPE.
long sendSome(int s, const char* data, size_t n) { return ::send(s, data, n, MSG_NOSIGNAL); }
long recvSome(int s, char* buf, size_t n) { return ::recv(s, buf, n, 0); }
int shutdownSocket(int s, int how) { return ::shutdown(s, how); }

void setSendTimeout(int s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void setListenerReuse(int s) {
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

bool makeWakePair(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }
void wake(int fd) {
  char b = 1;
  (void)!::write(fd, &b, 1);
}
void closeWake(int fd) { ::close(fd); }

}  // namespace gb::platform
