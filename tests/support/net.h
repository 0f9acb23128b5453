// Small network helpers for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace testsupport {

// The dial timeout of a test that expects its dial to succeed. Only a dial
// that fails waits it out, so it is generous: a dial to a test server on a
// loaded machine (sanitizers beside a build) has taken over two seconds.
// Tests of a failing dial set their own short timeout.
inline constexpr std::chrono::seconds kDialTimeout{20};

// A TCP socket bound to a port of the loopback address that the system
// chose; the port in *port.
inline int BindLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that nothing listens on. The socket stays bound, not
// listening, for the rest of the process: a connection to it is refused,
// and no other test (of this or another process running at the same time)
// can be given the port meanwhile.
inline uint16_t ClosedPort() {
  uint16_t port = 0;
  (void)BindLoopback(&port);  // the socket is deliberately kept open
  return port;
}

// A loopback port that was free a moment ago, for a test that binds it
// itself (another process may take it meanwhile: keep the gap short).
inline uint16_t FreePort() {
  uint16_t port = 0;
  close(BindLoopback(&port));
  return port;
}

}  // namespace testsupport
