/*
 * Checks path shortening, record formatting, descriptor writes and filtering, from single calls up
 * to many threads. The formatting tests run under a fixed time zone, so the expected lines can be
 * written out in full. The descriptor tests send records through a pipe and compare what comes out
 * with the expected text; the write end has to be closed before the reader can finish.
 */
#include "scrivel/appender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/test_appenders.h"

namespace scrivel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const std::string kThisFile = stripDirectories(__FILE__, 2);

TEST(StripDirectoriesTest, KeepsTheLastDirectoriesAndTheName) {
  struct Case {
    std::string path;
    int toKeep;
    std::string want;
  };
  // "a/b/c/d.src" keeping 2 moves the cut from the slash at 5 to 3 and then 1, giving "b/c/d.src".
  // Keeping 5 stops at the same slash, since none comes before it, so a relative path loses its
  // first directory. A backslash is an ordinary character.
  const Case cases[] = {
      {"a/b/c/d.src", 2, "b/c/d.src"},
      {"x/y/d.src", 2, "y/d.src"},
      {"c/d.src", 2, "d.src"},
      {"d.src", 2, "d.src"},
      {"/work/main/components/oplog/tail.cc", 2, "components/oplog/tail.cc"},
      {"/tail.cc", 2, "tail.cc"},
      {"//tail.cc", 2, "/tail.cc"},
      {"a/b/c/d.src", 0, "d.src"},
      {"a/b/c/d.src", 1, "c/d.src"},
      {"a/b/c/d.src", 5, "b/c/d.src"},
      {"a/b/c/d.src", -1, "d.src"},
      {"a/b/", 0, ""},
      {"a/b/", 2, "b/"},
      {"/", 2, ""},
      {"", 2, ""},
      {"a\\b\\c.cc", 2, "a\\b\\c.cc"},
      {"x/a\\b\\c.cc", 2, "a\\b\\c.cc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripDirectories(c.path, c.toKeep), c.want) << c.path << " keeping " << c.toKeep;
  }
}

// Runs the test body with the local zone set to five hours east of UTC.
class FormatLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // In TZ strings the sign counts westwards, so "-5" is five hours east of UTC. localtime_r need
    // not reread TZ by itself, hence the tzset call.
    setenv("TZ", "XYZ-5", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // The UTC instant that is the given local wall-clock time.
  static system_clock::time_point local(year_month_day day, seconds sinceMidnight) {
    // Local 09:05:03 is 04:05:03 UTC in this zone, so the offset is subtracted.
    return sys_days(day) + sinceMidnight - 5h;
  }
  // The TZ value from before the test; empty when TZ was unset, so that TearDown can tell unset
  // from set to "".
  std::optional<std::string> saved_;
};

TEST_F(FormatLogTest, LocalTimePaddedPrefixLevelFileLineMessage) {
  struct Case {
    system_clock::time_point when;
    std::string prefix;
    uint8_t level;
    std::string message;
    std::string want;
  };
  // Levels are plain numbers here so that 0, printed as "off?", can be tested too. Line feeds
  // inside a message pass through unchanged.
  const Case cases[] = {
      {local(2013y / July / 1, 9h + 5min + 3s), "agent", 2, "Starting.",
       "[2013/07/01 09:05:03] [agent.info] [components/oplog/tail.cc:42] Starting.\n"},
      {local(2014y / January / 5, 7s), "agent.oplog.rs0", 4, "x",
       "[2014/01/05 00:00:07] [agent.oplog.rs0.error] [components/oplog/tail.cc:42] x\n"},
      {local(2013y / December / 31, 23h + 59min + 59s), "p", 0, "",
       "[2013/12/31 23:59:59] [p.off?] [components/oplog/tail.cc:42] \n"},
      // Midnight UTC is already five in the morning here.
      {sys_days(2013y / July / 1), "agent", 1, "m", "[2013/07/01 05:00:00] [agent.debug] [components/oplog/tail.cc:42] m\n"},
      {local(2013y / July / 1, 0s), "agent", 3, "first\nsecond\n\tat a/b.cc:1",
       "[2013/07/01 00:00:00] [agent.warn] [components/oplog/tail.cc:42] first\nsecond\n\tat a/b.cc:1\n"},
  };
  for (const auto& c : cases) {
    Log log{c.prefix, static_cast<Level>(c.level), "components/oplog/tail.cc", 42, c.when, "%v", {c.message}};
    EXPECT_EQ(FormatLog(log), c.want);
  }
}

TEST_F(FormatLogTest, MessageIsFormattedFromTemplateAndArguments) {
  Log log{"agent", Level::Info, "a/b.cc", 7, local(2013y / July / 1, 0s), "RsId: %v Err: %v %d%%",
          {"rs0", Error::Plain("boom"), 5}};
  EXPECT_EQ(FormatLog(log), "[2013/07/01 00:00:00] [agent.info] [a/b.cc:7] RsId: rs0 Err: boom 5%\n");
}

// Reads until end of file, which a pipe reports only once all its write ends are closed; with one
// still open this would block.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(FileAppenderTest, WritesTheFormattedLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger log("agent", {std::make_shared<FileAppender>(fds[1])});
  // Nothing reads the pipe yet, so the record must be short enough for the pipe to hold it.
  LogResult r = log.Logf(Level::Info, "Hello %v", "world");
  ::close(fds[1]);
  std::string got = readAll(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(r.log);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(got, FormatLog(*r.log));
  // The line number comes from the record itself, so edits above the Logf call do not break the
  // test.
  EXPECT_TRUE(got.ends_with("] [agent.info] [" + kThisFile + ":" + std::to_string(r.log->Line) + "] Hello world\n"))
      << got;
}

TEST(FileAppenderTest, WriteFailureIsReturned) {
  // Descriptor -1 makes write fail with EBADF, whose system text follows "write: ".
  FileAppender bad(-1);
  auto log = std::make_shared<Log>(Log{"agent", Level::Info, "a/b.cc", 1, system_clock::now(), "x", {}});
  EXPECT_EQ(bad.Append(log).Text(), "write: Bad file descriptor");
}

TEST(FilterAppenderTest, DropIsNoFailureAndPassReturnsTheWrappedResult) {
  auto failing = std::make_shared<scrivel_test::FailingAppender>("nope");
  int seen = 0;
  // Counts its calls, to show that the filter is asked once per record, whether it drops or passes
  // it.
  FilterAppender filter(failing, [&seen](const Log& log) {
    ++seen;
    return log.Prefix == "pass";
  });
  auto make = [](std::string prefix) {
    return std::make_shared<Log>(Log{prefix, Level::Info, "a/b.cc", 1, system_clock::now(), "x", {}});
  };
  EXPECT_TRUE(filter.Append(make("drop")).ok());
  EXPECT_EQ(failing->calls, 0);
  EXPECT_EQ(filter.Append(make("pass")).Text(), "nope");
  EXPECT_EQ(failing->calls, 1);
  EXPECT_EQ(seen, 2);
}

// Many threads log through copies of one logger into one pipe while a
// reader drains it; records far longer than the pipe's atomic write size
// must still come out whole, one per line.
TEST(FileAppenderTest, ConcurrentLoggersWriteWholeLines) {
  constexpr int kThreads = 12, kPerThread = 80;
  // Picked by i % 4, so each thread sends 20 records of each size: 906,200 payload bytes, nearly
  // 11 million over the 12 threads.
  const size_t kSizes[] = {10, 300, 5000, 40000};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string output;
  // Must run before the writers are joined: the pipe cannot hold all the output, and full writes
  // would block forever.
  std::thread reader([&] { output = readAll(fds[0]); });

  const Logger shared("agent.pipe", {LevelFilter(Level::Debug, std::make_shared<FileAppender>(fds[1]))});
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&shared, &kSizes, t] {
      Logger mine = shared;
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread repeats its own letter, "a" to "l", so bytes from another thread's record
        // show up in the comparison.
        std::string payload(kSizes[i % 4], static_cast<char>('a' + t));
        LogResult r = mine.Logf(Level::Info, "t=%d i=%d payload=%v end", t, i, payload);
        EXPECT_TRUE(r.failures.empty());
      }
    });
  }
  // The order matters: writers finish, then the write end closes, which lets the reader see end of
  // file and be joined. Only then may this thread read output.
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  ASSERT_FALSE(output.empty());
  // With a line feed at the very end, the find in the loop below cannot fail.
  ASSERT_EQ(output.back(), '\n');
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  int bad = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    std::string line = output.substr(start, end - start);
    start = end + 1;
    int t = -1, i = -1;
    // The bracketed time takes 21 characters, so its "]" is at index 20, where this text must
    // begin.
    size_t head = line.find("] [agent.pipe.info] [" + kThisFile + ":");
    size_t msg = line.find("] t=");
    // The ranges of t and i are checked before they are used, as a negative i would index outside
    // kSizes.
    bool ok = line.size() > 21 && line[0] == '[' && line[20] == ']' && head == 20 && msg != std::string::npos &&
              std::sscanf(line.c_str() + msg + 2, "t=%d i=%d", &t, &i) == 2 && t >= 0 && t < kThreads && i >= 0 &&
              i < kPerThread;
    if (ok) {
      std::string want = "t=" + std::to_string(t) + " i=" + std::to_string(i) + " payload=" +
                         std::string(kSizes[i % 4], static_cast<char>('a' + t)) + " end";
      // The insert fails for a pair already seen, so a duplicated record counts as broken.
      ok = line.compare(msg + 2, std::string::npos, want) == 0 && seen.insert({t, i}).second;
    }
    // Counts every broken line but reports just the first three, cut to 200 characters.
    if (!ok && ++bad <= 3) ADD_FAILURE() << "broken line: " << line.substr(0, 200);
  }
  EXPECT_EQ(bad, 0);
  // All 12 * 80 = 960 pairs must have been seen, so a lost record fails the test as well.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace scrivel
