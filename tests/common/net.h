// Loopback sockets for tests that need something at a web address.
#pragma once

namespace gb::test {

// How long a client in a test waits for a reply the program has no
// deadline of its own for (a probe, a preview, a job's call): the test's
// whole time limit, so a slow machine makes a test slow, not failed.
inline constexpr int kReplyWaitSeconds = GB_TEST_TIMEOUT_SECONDS;

// A TCP socket listening on 127.0.0.1 at a port the system chose (set in
// `port`); -1 when that fails. The system completes connections to it
// (up to its backlog) whether or not anyone accepts them.
int listenLoopback(int& port);

// A TCP connection to 127.0.0.1:`port`; -1 when it can't be made. Send,
// receive and close it with the calls of platform/net.h.
int connectLoopback(int port);

// Receiving on `fd` gives up after this long.
void setReceiveTimeout(int fd, int seconds);

}  // namespace gb::test
