/*
 * Tests the waits of StopFlag and Ended with real threads, then the macros that pass errors up
 * through functions returning Error or std::expected. The small functions before the last test
 * succeed or fail on request to drive those macros.
 */
#include "scrivel/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scrivel/error.h"

namespace scrivel {
namespace {

using namespace std::chrono_literals;

TEST(StopFlag, KillWakesASleeperAtOnce) {
  StopFlag flag;
  EXPECT_TRUE(flag.IsAlive());
  EXPECT_TRUE(flag.SleepFor(1ms));  // a sleep that runs out leaves it alive
  auto begin = std::chrono::steady_clock::now();
  // Declared after the flag, so the thread is joined before the flag is destroyed.
  std::jthread killer([&] {
    std::this_thread::sleep_for(20ms);
    flag.Kill();
  });
  EXPECT_FALSE(flag.SleepFor(60s));
  // The bound lies far above the 20 ms kill and well below the 60 s sleep, so a slow machine
  // passes but a missed wake-up does not.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_FALSE(flag.IsAlive());
  flag.Kill();  // idempotent
  EXPECT_FALSE(flag.SleepFor(0ms));
}

TEST(Ended, WaitersSeeTheOneEnd) {
  Ended ended;
  EXPECT_FALSE(ended.IsSet());
  EXPECT_FALSE(ended.WaitFor(1ms));
  std::atomic<int> woke{0};
  {
    // Leaving this scope joins all four threads, so the count read afterwards is final.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; i++) waiters.emplace_back([&] {
        ended.Wait();
        woke++;
      });
    ended.Set();
    ended.Set();
  }
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(ended.WaitFor(0ms));
}

Error failing() { return Error::Plain("boom"); }
Error passing() { return Error(); }
std::expected<int, Error> number(bool ok) {
  if (!ok) return std::unexpected(Error::Plain("no number"));
  return 7;
}

Error chain(bool first, bool second) {
  RETURN_IF_ERROR(first ? passing() : failing());
  ASSIGN_OR_RETURN(int n, number(second));
  return n == 7 ? Error() : Error::Plain("wrong value");
}

std::expected<std::string, Error> wrapped(bool ok) {
  ASSIGN_OR_WRAP(int n, number(ok), "Error reading a number. Err: %v");
  // The macro also accepts a std::expected; its value is dropped and only an error would return.
  RETURN_IF_ERROR(number(true));
  return std::to_string(n);
}

TEST(Propagation, ReturnsTheFirstErrorUnchanged) {
  EXPECT_TRUE(chain(true, true).ok());
  EXPECT_EQ(chain(false, true).Text(), "boom");
  EXPECT_EQ(chain(true, false).Text(), "no number");
  EXPECT_EQ(*wrapped(true), "7");
  auto err = wrapped(false);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "Error reading a number. Err: no number");
  EXPECT_TRUE(err.error().IsStack());
}

}  // namespace
}  // namespace scrivel
