// The diagnostics listener in-process: where it listens and how many
// threads it holds.
#include "agent/diagnostics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/net.h"

namespace {

using namespace std::chrono_literals;

int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

bool Connects(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Listens on the loopback address only, with a small fixed pool of
// serving threads whatever the machine's CPU count.
TEST(DiagnosticsTest, LoopbackOnlyWithAFewThreads) {
  const uint16_t port = testsupport::FreePort();
  const int before = Threads();
  agent::StartDiagnostics(port, stderr);
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = Connects(port);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);
  // Its listening socket is in this process: find it by its port.
  bool found = false;
  for (int fd = 0; fd < 4096 && !found; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t l = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) != 0 || !listening)
      continue;
    found = true;
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  }
  EXPECT_TRUE(found);
  // The serving thread and its pool.
  EXPECT_LE(Threads() - before, 3);
}

}  // namespace
