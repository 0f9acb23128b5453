/*
 * Builds Loggers over recording, failing, filtering and file appenders, logs through them, and
 * checks the outcome from two sides: the LogResult handed back, which holds the record and the
 * appenders' failures, and the records a RecordingAppender kept. Caller positions are checked
 * against __LINE__, messages against the text Message() renders. The last tests turn to the
 * process-wide cache, the level names and the filter thresholds.
 */
#include "scrivel/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "scrivel/appender.h"
#include "scrivel/memory.h"
#include "scrivel/test_appenders.h"

namespace scrivel {
namespace {

using scrivel_test::FailingAppender;
using scrivel_test::RecordingAppender;

// Derived from __FILE__ with the library's own stripDirectories, so the expected name follows the
// path the compiler was given.
const std::string kThisFile = stripDirectories(__FILE__, 2);

TEST(LoggerTest, RecordCarriesPrefixLevelCallerTimeAndLazyMessage) {
  auto rec = std::make_shared<RecordingAppender>();
  Logger log("agent.oplog.rs0", {rec});
  // The two clock readings bracket the call, so the record's time can be checked without a fake
  // clock.
  auto before = std::chrono::system_clock::now();
  LogResult r = log.Logf(Level::Warn, "Tail stopped. RsId: %v Count: %d", "rs0", 12); int line = __LINE__;
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(r.log);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.log->Prefix, "agent.oplog.rs0");
  EXPECT_EQ(r.log->Level, Level::Warn);
  EXPECT_EQ(r.log->Filename, kThisFile);
  EXPECT_EQ(r.log->Line, line);
  EXPECT_GE(r.log->Timestamp, before);
  EXPECT_LE(r.log->Timestamp, after);
  // Template and arguments are stored apart; Message() joins them, %v taking "rs0" and %d taking
  // 12.
  EXPECT_EQ(r.log->messageFmt, "Tail stopped. RsId: %v Count: %d");
  EXPECT_EQ(r.log->args.size(), 2u);
  EXPECT_EQ(r.log->Message(), "Tail stopped. RsId: rs0 Count: 12");
  ASSERT_EQ(rec->logs().size(), 1u);
  // Compares pointers: the appender received the very record that the caller gets back, not an
  // equal copy.
  EXPECT_EQ(rec->logs()[0], r.log);
}

// A component's own helper that forwards to its logger: it takes Fmt, so the
// position reported is that of the helper's caller.
struct Component {
  Logger logger;
  template <class... A>
  LogResult logf(Level level, Fmt fmt, A&&... args) const {
    // Passes on the Fmt it received, and with it the position of the helper's caller. A Fmt made
    // here from the text would report this line instead.
    return logger.Logf(level, fmt, std::forward<A>(args)...);
  }
  template <class... A>
  Error errorf(Fmt fmt, A&&... args) const {
    return logger.Errorf(Level::Error, fmt, std::forward<A>(args)...);
  }
  template <class... A>
  LogResult stackf(const Error& err, Fmt fmt, A&&... args) const {
    return logger.Stackf(Level::Error, err, fmt, std::forward<A>(args)...);
  }
};

TEST(LoggerTest, CallerPositionIsTheCallSiteAlsoThroughForwardingHelpers) {
  auto rec = std::make_shared<RecordingAppender>();
  Logger log("agent", {rec});
  Component c{log};
  // One slot per call below, in call order. The recorder appends in the same order, so lines[i]
  // belongs to logs[i]; a new call needs a larger array and a new count in the assertion.
  int lines[6];
  // The call and its __LINE__ must stay on one source line, here and below, or the expected number
  // is off.
  log.Logf(Level::Info, "direct"); lines[0] = __LINE__;
  (void)log.Errorf(Level::Info, "direct"); lines[1] = __LINE__;  // (void): only the record's position matters here
  log.Stackf(Level::Info, Error::Plain("e"), "direct"); lines[2] = __LINE__;
  c.logf(Level::Info, "forwarded %v", 1); lines[3] = __LINE__;
  (void)c.errorf("forwarded"); lines[4] = __LINE__;  // (void): as above
  c.stackf(Error::Plain("e"), "forwarded"); lines[5] = __LINE__;
  auto logs = rec->logs();
  ASSERT_EQ(logs.size(), 6u);
  for (size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i]->Filename, kThisFile);
    EXPECT_EQ(logs[i]->Line, lines[i]);
  }
}

TEST(LoggerTest, FailingAppenderDoesNotStopTheOthers) {
  auto failing = std::make_shared<FailingAppender>("disk full");
  auto rec = std::make_shared<RecordingAppender>();
  auto failing2 = std::make_shared<FailingAppender>("no route");
  // Opening /dev/full succeeds but writing to it fails with ENOSPC, which gives the FileAppender a
  // real write error.
  int devFull = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devFull, 0);
  // The recorder stands behind a failing appender, so its one record proves that the loop went on.
  // failing2 appears twice: the Info filter lets this record through to it, the Error filter does
  // not, hence one call.
  Logger log("agent", {failing, rec, LevelFilter(Level::Info, failing2), std::make_shared<FileAppender>(devFull),
                       LevelFilter(Level::Error, failing2)});
  LogResult r = log.Logf(Level::Info, "hello");
  ::close(devFull);
  ASSERT_TRUE(r.log);
  EXPECT_EQ(rec->logs().size(), 1u);
  EXPECT_EQ(failing->calls, 1);
  EXPECT_EQ(failing2->calls, 1);  // the error-level filter dropped it, which is no failure
  std::vector<std::string> texts;
  for (const auto& e : r.failures) {
    EXPECT_FALSE(e.IsStack());
    texts.push_back(e.Text());
  }
  // Five appenders give three failures, in list order. A failure behind a filter carries the
  // filter's type name, because that is the appender the logger called, but keeps the inner
  // error's text.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Error appending. Appender: *testing.FailingAppender Error: disk full",
                       "Error appending. Appender: *scrivel.FilterAppender Error: no route",
                       "Error appending. Appender: *scrivel.FileAppender Error: write: No space left on device",
                   }));
}

TEST(LoggerTest, LoggerWithoutAppendersStillMakesTheRecord) {
  // The Logger is a temporary that is gone after this statement, so the record must stay readable
  // without it.
  LogResult r = Logger("agent", {}).Logf(Level::Debug, "nowhere %d", 1);
  ASSERT_TRUE(r.log);
  EXPECT_EQ(r.log->Message(), "nowhere 1");
  EXPECT_TRUE(r.failures.empty());
}

TEST(LoggerTest, ErrorfReturnsPlainErrorWithTheMessageOnly) {
  auto rec = std::make_shared<RecordingAppender>();
  // The failing appender comes first: its "ignored" must neither reach the returned error nor keep
  // the record from the recorder.
  Logger log("agent.sync.rs0.42", {std::make_shared<FailingAppender>("ignored"), rec});
  Error e = log.Errorf(Level::Error, "Failed to start sync. RsId: %v Err: %v", "rs0", Error::Plain("timeout"));
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(e.IsStack());
  EXPECT_EQ(e.Text(), "Failed to start sync. RsId: rs0 Err: timeout");
  ASSERT_EQ(rec->logs().size(), 1u);
  EXPECT_EQ(rec->logs()[0]->Level, Level::Error);
  EXPECT_EQ(rec->logs()[0]->Message(), e.Text());
}

TEST(LoggerTest, StackfWritesTheErrorBelowTheMessage) {
  Error stack = Error::Stack("Cannot dial. Err: no reachable servers", {"at oplog/tail/tail.cc:10", "at a/b.cc:2"});
  // If the error's text were pasted into the template, "%2F" and the trailing "%" would be read as
  // format directives. The last case below shows that they survive.
  Error withPercent = Error::Stack("GET http://h/backup/conf?ah=x%2Fy 100%", {"at a/b.cc:1"});
  struct Case {
    std::string name;
    LogResult result;
    std::string want;
  };
  Logger log("agent", {});
  // The Stackf calls run while this table is built; the loop only renders the messages. The
  // expected text is the caller's formatted message, a newline, then the error's text, in which
  // each frame has its own line after a tab.
  const Case cases[] = {
      {"StackError", log.Stackf(Level::Error, stack, "Cannot find oplog collection."),
       "Cannot find oplog collection.\nCannot dial. Err: no reachable servers\n\tat oplog/tail/tail.cc:10\n\tat a/b.cc:2"},
      {"PlainError", log.Stackf(Level::Warn, Error::Plain("boom"), "Failed."), "Failed.\nboom"},
      {"CallerArgumentsFillTheCallerTemplate", log.Stackf(Level::Error, stack, "RsId: %v Tries: %d", "rs0", 3),
       "RsId: rs0 Tries: 3\n" + stack.Text()},
      {"PercentSignsOfTheErrorAreKept", log.Stackf(Level::Error, withPercent, "Fetch failed. Id: %v", 7),
       "Fetch failed. Id: 7\n" + withPercent.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.result.log);
    EXPECT_EQ(c.result.log->Message(), c.want);
  }
}

TEST(LoggerTest, ProcessWideCacheKeepsNothing) {
  Logger("agent", {}).Logf(Level::Info, "one");
  // The shared cache has capacity 0, so its Add returns before storing anything.
  EXPECT_EQ(Cache().Len(), 0);
  EXPECT_TRUE(Cache().Copy().empty());
}

TEST(LevelTest, NamesAndFilter) {
  struct Case {
    // A raw number, so that the table can also hold values with no named level, such as 0, 5 and
    // 255.
    uint8_t level;
    std::string_view name;
  };
  const Case names[] = {{0, "off?"}, {1, "debug"}, {2, "info"}, {3, "warn"}, {4, "error"}, {5, "off?"}, {255, "off?"}};
  // The cast to int prints the level as a number; a uint8_t would be streamed as a character.
  for (const auto& c : names) EXPECT_EQ(Type(static_cast<Level>(c.level)), c.name) << int(c.level);

  // passes[threshold][level] for levels 0..5 and thresholds 1..4.
  const std::pair<Level, std::vector<bool>> filters[] = {
      {Level::Debug, {false, true, true, true, true, true}},
      {Level::Info, {false, false, true, true, true, true}},
      {Level::Warn, {false, false, false, true, true, true}},
      {Level::Error, {false, false, false, false, true, true}},
  };
  // A level passes when it is at least the threshold: with Info (2), levels 0 and 1 are dropped
  // and 2 to 5 pass. Level 5 passes every threshold here although its name is "off?".
  for (const auto& [threshold, passes] : filters) {
    auto rec = std::make_shared<RecordingAppender>();
    Logger log("agent", {LevelFilter(threshold, rec)});
    std::vector<bool> got;
    for (uint8_t level = 0; level < passes.size(); ++level) {
      size_t before = rec->logs().size();
      LogResult r = log.Logf(static_cast<Level>(level), "x");
      EXPECT_TRUE(r.failures.empty());
      // The recorder grows only if the filter let the record through, so the change in size is the
      // verdict for this level.
      got.push_back(rec->logs().size() > before);
    }
    EXPECT_EQ(got, passes) << "threshold " << int(threshold);
  }
}

}  // namespace
}  // namespace scrivel
