// Start-up of the real agent binary: banner, settings failures, exit
// status, the diagnostics listener switch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/child.h"
#include "tests/support/net.h"

namespace {

using namespace std::chrono_literals;

// Runs the agent in a fresh temporary directory for each case and judges it by exit status,
// standard output and standard error. Where start-up must fail, the test waits for the process to
// end; where the agent keeps running, it waits for a sign of progress and then kills it. Settings
// reach the agent through local.config in that directory, and the banner is expected first on
// standard output.
const std::string kBanner = "Starting backup agent version v20130701.2\n";

// A loopback port with nothing listening on it.
using testsupport::ClosedPort;

TEST(Startup, WithoutSettingsFileEndsWithStatusOne) {
  e2e::TempDir dir;
  e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(agent.Stdout(), kBanner + "Error opening config file. Looking for `local.config`\n");
  EXPECT_EQ(agent.Stderr(), "");
}

TEST(Startup, CommandLineAndEnvironmentChangeNothing) {
  e2e::TempDir dir;
  // Set before the child is created and removed straight after, so later tests do not inherit it.
  setenv("apiKey", "fromenv", 1);
  e2e::Child agent({e2e::ProgramPath("agent"), "--apiKey=x", "local.config"}, dir.path());
  unsetenv("apiKey");
  auto status = agent.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(agent.Stdout(), kBanner + "Error opening config file. Looking for `local.config`\n");
}

TEST(Startup, BadSettingsEndStartUp) {
  struct Case {
    std::string settings;
    std::string firstErrorLine;  // the start of the line after the banner
  };
  // Names and values are taken untrimmed: "apiKey " with a space is not apiKey, and " true" keeps
  // its space, which gives the two spaces in the last message. A missing https setting leaves two
  // spaces before Err for the same reason.
  const Case cases[] = {
      {"mothership=127.0.0.1:1\nhttps=false\n", "Unable to instantiate the agent. Err: Empty API Key\n\tat "},
      {"apiKey = k\nmothership=127.0.0.1:1\nhttps=false\n", "Unable to instantiate the agent. Err: Empty API Key\n\tat "},
      {"apiKey=k\nhttps=false\n", "Unable to instantiate the agent. Err: Empty hostname\n\tat "},
      {"apiKey=k\nmothership=127.0.0.1:1\n", "Unable to instantiate the agent. Err: Couldn't parse `useHttpsStr`:  Err: "},
      {"apiKey=k\nmothership=127.0.0.1:1\nhttps=yes\n",
       "Unable to instantiate the agent. Err: Couldn't parse `useHttpsStr`: yes Err: "},
      {"apiKey=k\nmothership=127.0.0.1:1\nhttps= true\n",
       "Unable to instantiate the agent. Err: Couldn't parse `useHttpsStr`:  true Err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    e2e::TempDir dir;
    dir.Write("local.config", c.settings);
    e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
    auto status = agent.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string out = agent.Stdout();
    // rfind at position 0 is a prefix test. It is fatal because substr below throws if the output
    // is shorter than the banner.
    ASSERT_EQ(out.rfind(kBanner, 0), 0u) << out;
    // Compares only the known start of the message; what follows "at" is left open.
    EXPECT_EQ(out.substr(kBanner.size(), c.firstErrorLine.size()), c.firstErrorLine) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(agent.Stderr(), "");
  }
}

TEST(Startup, LineWithoutDelimiterIsReportedAndSkipped) {
  e2e::TempDir dir;
  // Without an apiKey start-up still ends by itself, so Wait returns, and the Empty API Key
  // message shows that the bad line did not stop the agent earlier.
  dir.Write("local.config", "just words\nmothership=127.0.0.1:1\nhttps=false\n");
  e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
  ASSERT_TRUE(agent.Wait(20s).has_value());
  EXPECT_EQ(agent.Stderr(), "Did not find delimiter `=` in line: `just words`\n");
  EXPECT_NE(agent.Stdout().find("Empty API Key"), std::string::npos);
}

// Profiling: only exactly "true" starts the listener; with the port taken
// the listener prints one error line and the agent works on. The holder
// allows port sharing (SO_REUSEPORT), as a second agent would: the
// listener must still find the port taken rather than share it.
TEST(Startup, DiagnosticsListener) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Both options have to be set before bind to count for this binding.
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(6060);
  bool haveTaken = bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(taken, 4) == 0;
  // The port number is fixed, so another program may hold it; then the test can prove nothing and
  // is skipped.
  if (!haveTaken) GTEST_SKIP() << "port 6060 is in use by another program";
  // With no server there, the configuration fetch fails, and its error line marks that the agent
  // has got past start-up.
  const std::string server = "127.0.0.1:" + std::to_string(ClosedPort());

  {
    e2e::TempDir dir;
    dir.Write("local.config", "apiKey=k\nmothership=" + server + "\nhttps=false\nprofiling=true\n");
    e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
    ASSERT_TRUE(agent.WaitForStdout("6060", 20s)) << agent.Stdout();
    // The supervisor carries on: its first fetch fails and is logged.
    ASSERT_TRUE(agent.WaitForStderr("Error getting conf. Url: ", 30s)) << agent.Stderr();
    EXPECT_TRUE(agent.Running());
    std::string out = agent.Stdout();
    ASSERT_EQ(out.rfind(kBanner, 0), 0u);
    std::string rest = out.substr(kBanner.size());
    // One newline after the banner means the listener's error is the only extra line.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
    agent.Stop(SIGKILL);
  }
  // Must come before the probes below, which would otherwise connect to this socket instead of an
  // agent's listener.
  close(taken);

  // Near misses of "true": other case, a number and a trailing space, which is not trimmed.
  for (const char* value : {"TRUE", "True", "1", "true "}) {
    SCOPED_TRACE(value);
    e2e::TempDir dir;
    dir.Write("local.config", "apiKey=k\nmothership=" + server + "\nhttps=false\nprofiling=" + value + "\n");
    e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
    // A probe made too early would be refused in either case, so wait until the agent has reached
    // its first fetch.
    ASSERT_TRUE(agent.WaitForStderr("Error getting conf. Url: ", 30s));
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "listener started";
    close(probe);
    EXPECT_EQ(agent.Stdout(), kBanner);
    agent.Stop(SIGKILL);
  }

  {
    e2e::TempDir dir;
    dir.Write("local.config", "apiKey=k\nmothership=" + server + "\nhttps=false\nprofiling=true\n");
    e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
    bool up = false;
    // Up to 200 tries 50 ms apart, about ten seconds. Each try opens a new socket, because a
    // socket's state after a failed connect is unspecified.
    for (int i = 0; i < 200 && !up; ++i) {
      int probe = socket(AF_INET, SOCK_STREAM, 0);
      up = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(probe);
      if (!up) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up) << "listener did not start";
    // A listener that starts normally prints nothing, unlike one that finds the port taken.
    EXPECT_EQ(agent.Stdout(), kBanner);
    agent.Stop(SIGKILL);
  }
}

}  // namespace
