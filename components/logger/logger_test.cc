// The default logger and log shipping.
#include "components/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "components/mothership/test_helpers.h"
#include "scrivel/appender.h"

namespace logger {
namespace {

using namespace std::chrono_literals;

// File, line and default time are fixed so that the expected bodies can be written out as
// literals.
scrivel::Log Record(std::string prefix, scrivel::Level level, std::string tmpl, std::vector<scrivel::Arg> args,
                    std::chrono::system_clock::time_point at = std::chrono::system_clock::from_time_t(1372669503)) {
  return scrivel::Log{std::move(prefix), level, "components/oplog/tail.cc", 155, at, std::move(tmpl), std::move(args)};
}

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},                           // U+00A0
      {"\xc2\x85next\xe2\x80\xa8", "next"},                       // U+0085, U+2028
      {"\xe3\x80\x80ideo\xe2\x80\x80\xe2\x80\x8a", "ideo"},       // U+3000, U+2000, U+200A
      {"\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b"},  // U+200B is no space
      {" \xff bad \xff ", "\xff bad \xff"},                       // invalid bytes stay
      {"\xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
  };
  // The input is printed on failure, since the cases share one assertion. In the case with \xff at
  // both ends, the outer spaces go and the invalid bytes then stop the trim from either side.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(ShippingFormTest, FirstLineAndThrowable) {
  auto base = std::chrono::system_clock::from_time_t(1372669503);
  // The cases cover where the message is split: text after the first line feed moves to throwable,
  // its last line feed is trimmed away, and a message that starts with a line feed leaves the
  // message field empty. The last three pin the time to whole seconds, rounded down.
  struct Case {
    scrivel::Log log;
    std::string want;
  } cases[] = {
      {Record("agent", scrivel::Level::Info, "Tail started. RsId: %v", {"rs 1"}),
       "timestamp=1372669503000&level=info&thread=components/oplog/tail.cc:155&logger=agent"
       "&message=Tail+started.+RsId%3A+rs+1&throwable="},
      {Record("agent.sync.rs1.5a0b1c2d3e4f5a6b7c8d9e0f", scrivel::Level::Error, "%v",
              {"Cannot find oplog collection.\nError pushing\n\tat components/x/y.cc:10\n\tat agent/z.cc:2\n"}),
       "timestamp=1372669503000&level=error&thread=components/oplog/tail.cc:155"
       "&logger=agent.sync.rs1.5a0b1c2d3e4f5a6b7c8d9e0f&message=Cannot+find+oplog+collection."
       "&throwable=Error+pushing%0A%09at+components%2Fx%2Fy.cc%3A10%0A%09at+agent%2Fz.cc%3A2"},
      {Record("agent.oplog.my set", scrivel::Level::Warn, "%v", {"\nonly throwable  "}),
       "timestamp=1372669503000&level=warn&thread=components/oplog/tail.cc:155&logger=agent.oplog.my+set"
       "&message=&throwable=only+throwable"},
      {Record("p", scrivel::Level::Info, "%v", {"  a&b=c+d%e \xc3\xa9  \r\n \tnext\t"}),
       "timestamp=1372669503000&level=info&thread=components/oplog/tail.cc:155&logger=p"
       "&message=a%26b%3Dc%2Bd%25e+%C3%A9&throwable=next"},
      // Whole seconds: .001 and .999 of one second carry the same time.
      {Record("p", scrivel::Level::Info, "m", {}, base + 1ms),
       "timestamp=1372669503000&level=info&thread=components/oplog/tail.cc:155&logger=p&message=m&throwable="},
      {Record("p", scrivel::Level::Info, "m", {}, base + 999ms),
       "timestamp=1372669503000&level=info&thread=components/oplog/tail.cc:155&logger=p&message=m&throwable="},
      {Record("p", scrivel::Level::Info, "m", {}, std::chrono::system_clock::from_time_t(0) - 1500ms),
       "timestamp=-2000&level=info&thread=components/oplog/tail.cc:155&logger=p&message=m&throwable="},
  };
  for (const auto& c : cases) EXPECT_EQ(ShippingForm(c.log), c.want);
}

// Looks first at how the logger is built, then logs through it, so a wrong filter and a wrong
// order of appenders fail in different places.
TEST(DefaultLoggerTest, StandardErrorForDebugThenShippingForInfo) {
  auto shipper = std::make_shared<mothership::testing::RecordingAppender>();
  scrivel::Logger l = DefaultLogger("agent.oplog.rs1", shipper);
  EXPECT_EQ(l.Prefix, "agent.oplog.rs1");
  ASSERT_EQ(l.Appenders.size(), 2u);
  // Each appender is wrapped in a filter, so the casts are needed to reach the filter and the
  // appender inside. The assertion on both pointers must precede their use.
  auto* first = dynamic_cast<scrivel::FilterAppender*>(l.Appenders[0].get());
  auto* second = dynamic_cast<scrivel::FilterAppender*>(l.Appenders[1].get());
  ASSERT_TRUE(first && second);
  auto* file = dynamic_cast<scrivel::FileAppender*>(first->Appender_.get());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->fd(), STDERR_FILENO);
  EXPECT_EQ(second->Appender_, shipper);
  for (auto level : {scrivel::Level::Debug, scrivel::Level::Info, scrivel::Level::Warn, scrivel::Level::Error}) {
    auto rec = Record("p", level, "m", {});
    EXPECT_TRUE(first->Filter_(rec));
    EXPECT_EQ(second->Filter_(rec), level != scrivel::Level::Debug);
  }
  // Level 0 lies below debug and must pass neither filter.
  auto off = Record("p", scrivel::Level(0), "m", {});
  EXPECT_FALSE(first->Filter_(off));
  EXPECT_FALSE(second->Filter_(off));

  // Through the logger: every record on standard error, info and up shipped.
  ::testing::internal::CaptureStderr();
  // Capturing works because the appender writes to the standard error descriptor, which the test
  // framework redirects.
  l.Logf(scrivel::Level::Debug, "debug %v", 1);
  l.Logf(scrivel::Level::Info, "info %v", 2);
  l.Logf(scrivel::Level::Error, "error %v", 3);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The line carries the prefix with the level added to it, and the location of the Logf call in
  // this test, not one inside the logger.
  EXPECT_NE(err.find("] [agent.oplog.rs1.debug] [components/logger/logger_test.cc:"), std::string::npos) << err;
  EXPECT_NE(err.find("debug 1\n"), std::string::npos);
  EXPECT_NE(err.find("info 2\n"), std::string::npos);
  EXPECT_NE(err.find("error 3\n"), std::string::npos);
  auto shipped = shipper->logs();
  // Two of the three records: the debug one stops at the second filter.
  ASSERT_EQ(shipped.size(), 2u);
  EXPECT_EQ(shipped[0]->Message(), "info 2");
  EXPECT_EQ(shipped[1]->Message(), "error 3");
}

// The fixture supplies `client`, used here as the shipping appender, and `server`, which keeps
// what it receives.
class ShippingTest : public mothership::testing::ClientFixture {};

TEST_F(ShippingTest, RecordsReachTheServer) {
  scrivel::Logger l = DefaultLogger("agent.sync.rs 1.abc", client);
  ::testing::internal::CaptureStderr();
  l.Logf(scrivel::Level::Debug, "not shipped");
  l.Logf(scrivel::Level::Info, "Ending sync. ID: %v", "x");
  // The error is created on its own so that its text and stack can be told apart from the message
  // given to Stackf: the message becomes the first line, and the error with its stack becomes the
  // throwable.
  auto err = scrivel::NewStackError("Inner failure");
  l.Stackf(scrivel::Level::Error, err, "Cannot find oplog collection.");
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  // Read without any wait, so the test also requires shipping to be finished when Logf returns.
  auto logs = server.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Level, "info");
  EXPECT_EQ(logs[0].Logger, "agent.sync.rs 1.abc");
  EXPECT_EQ(logs[0].Message, "Ending sync. ID: x");
  EXPECT_EQ(logs[0].Throwable, "");
  EXPECT_TRUE(logs[0].Thread.starts_with("components/logger/logger_test.cc:")) << logs[0].Thread;
  // The clock is real here, so only the multiple of 1000 can be checked, not the value.
  EXPECT_EQ(logs[0].Timestamp % 1000, 0);
  EXPECT_EQ(logs[1].Level, "error");
  EXPECT_EQ(logs[1].Message, "Cannot find oplog collection.");
  EXPECT_TRUE(logs[1].Throwable.starts_with("Inner failure\n\tat components/logger/logger_test.cc:")) << logs[1].Throwable;
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The raw body shows the space in the prefix escaped as a plus sign, while the decoded Logger
  // field above has the space back.
  EXPECT_NE(reqs[0].Body.find("&logger=agent.sync.rs+1.abc&"), std::string::npos) << reqs[0].Body;
  EXPECT_NE(stderrText.find("not shipped"), std::string::npos);

  // A failed shipment is dropped: the logger goes on, the failure is only listed.
  server.AddFault(testsupport::Fault::WithBody("agentlog", "<html>oops</html>", 502));
  ::testing::internal::CaptureStderr();
  // The fault makes the server answer with text that is not JSON. Standard error comes first among
  // the appenders, so the line is written all the same, and the result lists one failure for the
  // shipping appender.
  auto result = l.Logf(scrivel::Level::Warn, "still logged");
  stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stderrText.find("still logged"), std::string::npos);
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_TRUE(result.failures[0].Text().starts_with(
      "Error appending. Appender: *scrivel.FilterAppender Error: Error parsing JSON. Response: <html>oops</html>"))
      << result.failures[0].Text();
}

// Eight threads with 40 records each share one client, which makes 320 records. Their order across
// threads is left open; only the order within each thread is checked.
TEST_F(ShippingTest, EachThreadsRecordsArriveInOrder) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads start. The fixture is
    // reached through this and stays alive until the join.
    threads.emplace_back([&, t] {
      scrivel::Logger l = DefaultLogger("agent.t" + std::to_string(t), client);
      for (int i = 0; i < kEach; ++i) l.Logf(scrivel::Level::Info, "n %v", i);
    });
  }
  // All threads must be done before the capture ends and the server's records are read, or the
  // counts would vary from run to run.
  for (auto& th : threads) th.join();
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  auto logs = server.Logs();
  ASSERT_EQ(logs.size(), size_t(kThreads * kEach));
  std::map<std::string, int> next;
  for (const auto& log : logs) {
    // A logger name seen for the first time starts at 0, so each thread's messages must read n 0,
    // n 1 and so on, however the threads interleave. A lost, doubled or swapped record breaks the
    // count for its logger.
    EXPECT_EQ(log.Message, "n " + std::to_string(next[log.Logger]++)) << log.Logger;
  }
  EXPECT_EQ(next.size(), size_t(kThreads));
  // Each record is one whole line on standard error.
  size_t lines = std::count(stderrText.begin(), stderrText.end(), '\n');
  // No message holds a line feed, so the number of line feeds must equal the 320 records.
  EXPECT_EQ(lines, size_t(kThreads * kEach));
}

}  // namespace
}  // namespace logger
