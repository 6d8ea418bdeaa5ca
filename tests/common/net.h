// Loopback sockets for tests that need something at a web address.
#pragma once

namespace gb::test {

// A TCP socket listening on 127.0.0.1 at a port the system chose (set in
// `port`); -1 when that fails. The system completes connections to it
// (up to its backlog) whether or not anyone accepts them.
int listenLoopback(int& port);

}  // namespace gb::test
