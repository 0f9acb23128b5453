/*
 * Checks the ring's length and order around its wrap point, that a copy is detached from the
 * cache, and that concurrent use leaves no gaps. Records are told apart by their Line field, which
 * serves as a serial number.
 */
#include "scrivel/memory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace scrivel {
namespace {

LogPtr record(int n) {
  auto log = std::make_shared<Log>();
  log->Line = n;
  return log;
}

std::vector<int64_t> lines(const std::vector<LogPtr>& logs) {
  std::vector<int64_t> out;
  // A null entry becomes -1, so a gap shows up as a mismatch instead of a crash.
  for (const auto& l : logs) out.push_back(l ? l->Line : -1);
  return out;
}

TEST(LogCacheTest, RingKeepsTheMostRecentOldestFirst) {
  struct Case {
    size_t capacity;
    int added;
    int64_t len;
    std::vector<int64_t> copy;
  };
  // The rows cover capacity 0, a partly filled ring, exactly full, and wrapped. With capacity 3
  // and 4 added, record 4 overwrites record 1, leaving 2, 3, 4.
  const Case cases[] = {
      {0, 0, 0, {}},         {0, 5, 0, {}},          {3, 0, 0, {}},
      {3, 2, 2, {1, 2}},     {3, 3, 3, {1, 2, 3}},   {3, 4, 3, {2, 3, 4}},
      {3, 5, 3, {3, 4, 5}},  {3, 6, 3, {4, 5, 6}},   {3, 7, 3, {5, 6, 7}},
      {1, 1, 1, {1}},        {1, 4, 1, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.added << " added");
    LogCache cache(c.capacity);
    for (int i = 1; i <= c.added; ++i) cache.Add(record(i));
    EXPECT_EQ(cache.Len(), c.len);
    EXPECT_EQ(lines(cache.Copy()), c.copy);
  }
}

TEST(LogCacheTest, CopyIsASnapshot) {
  LogCache cache(2);
  cache.Add(record(1));
  auto copy = cache.Copy();
  cache.Add(record(2));
  cache.Add(record(3));
  EXPECT_EQ(lines(copy), std::vector<int64_t>{1});
  EXPECT_EQ(lines(cache.Copy()), (std::vector<int64_t>{2, 3}));
}

TEST(LogCacheTest, ConcurrentAddersAndReaders) {
  constexpr int kThreads = 8, kPerThread = 2000;
  LogCache cache(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kPerThread; ++i) {
        cache.Add(record(t * kPerThread + i));
        auto copy = cache.Copy();
        EXPECT_LE(copy.size(), 16u);
        // The filled slots are counted and copied under one lock, so a half-filled ring must not
        // yield nulls.
        for (const auto& l : copy) EXPECT_NE(l, nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 16000 additions far exceed 16 slots, so the ring must end full.
  EXPECT_EQ(cache.Len(), 16);
  EXPECT_EQ(cache.Copy().size(), 16u);
}

}  // namespace
}  // namespace scrivel
