/*
 * Checks what stack errors and plain errors report: the message, the trace entries and the text
 * joined from both. Expected trace lines are computed from __FILE__ and __LINE__, so each __LINE__
 * has to keep its distance from the call it describes. Helper functions are kept out of line to
 * give the unwinder real frames. The last test makes traces in a fresh process from concurrent
 * threads.
 */
#include "scrivel/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/appender.h"

namespace scrivel {
namespace {

const std::string kThisFile = stripDirectories(__FILE__, 2);

std::string at(int line) { return "at " + kThisFile + ":" + std::to_string(line); }

// The line of the NewStackError call below.
constexpr int creatorLine = __LINE__ + 3;
[[gnu::noinline]] Error makeInCreator(const std::string& what) {
  asm volatile("" ::: "memory");
  return NewStackError("Cannot find %v. Attempts: %d", what, 3);
}

// A call spread over several lines: the trace still has one line for the
// creator, followed by its caller.
[[gnu::noinline]] Error makeOverSeveralLines(int attempts) {
  asm volatile("" ::: "memory");
  return NewStackError(
      "Gave up after %d attempts.",
      attempts);
}

// The caller keeps a frame of its own around the call.
[[gnu::noinline]] Error callCreator(int& callLine) {
  // Must stay directly above the call: the value is compared with the second trace entry, which
  // names this call.
  callLine = __LINE__ + 1;
  Error e = makeInCreator("oplog");
  // Leaves work to do after the call, so it cannot become a tail call that would drop this frame
  // from the trace.
  asm volatile("" ::: "memory");
  return e;
}

TEST(StackErrorTest, TraceStartsAtTheCreatorAndRunsOutwards) {
  int callLine = 0;
  Error e = callCreator(callLine);
  ASSERT_TRUE(e.IsStack());
  EXPECT_EQ(e.Message(), "Cannot find oplog. Attempts: 3");
  const auto& trace = e.Stacktrace();
  ASSERT_GE(trace.size(), 2u) << e.Text();
  EXPECT_EQ(trace[0], at(creatorLine)) << e.Text();
  EXPECT_EQ(trace[1], at(callLine)) << e.Text();
  for (const auto& line : trace) {
    EXPECT_TRUE(line.starts_with("at ")) << line;
    EXPECT_EQ(line.find("scrivel/error.cc"), std::string::npos) << "the library's own frames leak: " << e.Text();
    EXPECT_EQ(line.find("scrivel/error.h"), std::string::npos) << "the library's own frames leak: " << e.Text();
  }
}

TEST(StackErrorTest, CreatorAppearsOnceWhenTheCallSpansLines) {
  int line = __LINE__ + 1;
  Error e = makeOverSeveralLines(5);
  asm volatile("" ::: "memory");
  EXPECT_EQ(e.Message(), "Gave up after 5 attempts.");
  const auto& trace = e.Stacktrace();
  ASSERT_GE(trace.size(), 2u) << e.Text();
  // Compares the file only; the entry may name whichever line of the spread-out call.
  EXPECT_TRUE(trace[0].starts_with("at " + kThisFile + ":")) << e.Text();
  // A second entry for the creator would push the caller to index 2 and fail here.
  EXPECT_EQ(trace[1], at(line)) << e.Text();
}

TEST(StackErrorTest, TextIsMessageThenOneTabbedLinePerFrame) {
  Error e = makeInCreator("x");
  std::string want = e.Message();
  for (const auto& line : e.Stacktrace()) want += "\n\t" + line;
  EXPECT_EQ(e.Text(), want);
  EXPECT_NE(e.Text().back(), '\n');
}

// Builds errors from given traces, so the layout is checked independently of real frames. The
// first separator is present even for an empty trace: "msg" with no entries gives "msg\n\t", not
// "msg".
TEST(StackErrorTest, Layout) {
  struct Case {
    std::string message;
    std::vector<std::string> trace;
    std::string want;
  };
  const Case cases[] = {
      {"msg", {}, "msg\n\t"},
      {"msg", {"at a/b.cc:1"}, "msg\n\tat a/b.cc:1"},
      {"msg", {"at a/b.cc:1", "at c/d.cc:22"}, "msg\n\tat a/b.cc:1\n\tat c/d.cc:22"},
      {"first\nsecond", {"at a/b.cc:1"}, "first\nsecond\n\tat a/b.cc:1"},
      {"", {"at a/b.cc:1"}, "\n\tat a/b.cc:1"},
  };
  for (const auto& c : cases) {
    Error e = Error::Stack(c.message, c.trace);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.Stacktrace(), c.trace);
  }
}

TEST(StackErrorTest, MessageWithLineFeedsKeepsThemAndTheTraceFollows) {
  int line = __LINE__ + 1;
  Error e = NewStackError("first line\nsecond line\n");
  EXPECT_EQ(e.Message(), "first line\nsecond line\n");
  // The message's own final line feed is kept beside the separator's, hence two in a row before
  // the tab.
  EXPECT_TRUE(e.Text().starts_with("first line\nsecond line\n\n\t" + at(line))) << e.Text();
}

TEST(StackErrorTest, TemplateWithoutArguments) {
  EXPECT_EQ(NewStackError("Nothing to format here.").Message(), "Nothing to format here.");
  EXPECT_EQ(NewStackError("Missing %v here.").Message(), "Missing %!v(MISSING) here.");
}

TEST(StackErrorTest, EmbeddedStackErrorKeepsItsTraceBeforeTheOuterOne) {
  Error inner = makeInCreator("inner");
  int line = __LINE__ + 1;
  Error outer = NewStackError("Outer failed. Err: %v", inner);
  EXPECT_TRUE(outer.Text().starts_with("Outer failed. Err: " + inner.Text() + "\n\t" + at(line))) << outer.Text();
}

TEST(StackErrorTest, ErrorsAreMadeOnAnyThread) {
  std::vector<Error> errors(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
  // joins come before the reads.
  for (size_t i = 0; i < errors.size(); ++i) threads.emplace_back([&errors, i] { errors[i] = makeInCreator("t"); });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    ASSERT_FALSE(e.Stacktrace().empty());
    EXPECT_EQ(e.Stacktrace()[0], at(creatorLine));
  }
}

TEST(PlainErrorTest, TextOnly) {
  Error e = PlainError("Error appending. Appender: %v Error: %v", "x", Error::Plain("y"));
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(e.IsStack());
  EXPECT_EQ(e.Text(), "Error appending. Appender: x Error: y");
  EXPECT_EQ(e.Message(), e.Text());
  EXPECT_TRUE(e.Stacktrace().empty());
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error().Text(), "");
}

}  // namespace
}  // namespace scrivel

namespace scrivel {
namespace {

// The first stack errors of a process, made by several threads at once: the
// unwinder reads the program's debug information on first use. Run in a
// fresh process (so that no earlier test has read it), where the thread
// checker, when the suite runs under it, ends the process on a race.
TEST(StackErrorDeathTest, FirstTracesOfAProcessFromManyThreadsAtOnce) {
  // This style re-executes the test binary for the child instead of only forking, which gives the
  // fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&ready, i] {
            ready.fetch_add(1);
            // Holds the threads until all 8 have arrived, so the first traces overlap. The number
            // must match the thread count: with fewer threads this would spin forever.
            while (ready.load() < 8) {
            }
            Error e = NewStackError("thread %d", i);
            if (e.Stacktrace().empty()) std::_Exit(3);
          });
        }
        for (auto& t : threads) t.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace scrivel
