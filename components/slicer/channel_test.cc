#include "components/slicer/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace slicer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IntChan = Channel<int>;

// A generous bound for waits that must end through another thread's
// action: a broken wake-up shows as kTimedOut instead of a hung test.
Clock::time_point Soon() { return Clock::now() + 30s; }

TEST(ChannelTest, KeepsOrderAndCapacityWithoutWaiting) {
  IntChan ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.TryPut(int(i)), ChanStatus::kOk);
  int extra = 99;
  EXPECT_EQ(ch.TryPut(std::move(extra)), ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.Size(), 3u);

  int v = -1;
  EXPECT_EQ(ch.TryTake(&v), ChanStatus::kOk);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(ch.TryPut(3), ChanStatus::kOk);  // wraps around the ring
  for (int want = 1; want <= 3; ++want) {
    ASSERT_EQ(ch.TryTake(&v), ChanStatus::kOk);
    EXPECT_EQ(v, want);
  }
  EXPECT_EQ(ch.TryTake(&v), ChanStatus::kWouldBlock);
}

TEST(ChannelTest, CloseDrainsQueuedItemsThenReportsClosed) {
  Channel<std::unique_ptr<int>> ch(2);
  ASSERT_EQ(ch.TryPut(std::make_unique<int>(1)), ChanStatus::kOk);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.IsClosedAndEmpty());

  // A refused item stays with the caller.
  auto keep = std::make_unique<int>(2);
  EXPECT_EQ(ch.TryPut(std::move(keep)), ChanStatus::kClosed);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(ch.Put(std::move(keep), Soon()), ChanStatus::kClosed);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(*keep, 2);

  std::unique_ptr<int> v;
  ASSERT_EQ(ch.Take(&v, Soon()), ChanStatus::kOk);
  EXPECT_EQ(*v, 1);
  EXPECT_TRUE(ch.IsClosedAndEmpty());
  EXPECT_EQ(ch.TryTake(&v), ChanStatus::kClosed);
  EXPECT_EQ(ch.Take(&v, IntChan::kForever), ChanStatus::kClosed);
  std::vector<std::unique_ptr<int>> batch;
  EXPECT_EQ(ch.TakeBatch(&batch, IntChan::kForever, NeverStop(), [](const auto&) { return false; }),
            ChanStatus::kClosed);
  EXPECT_TRUE(batch.empty());
}

TEST(ChannelTest, TimedWaitsEndAtTheirDeadline) {
  IntChan ch(1);
  int v = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(ch.Take(&v, t0 + 20ms), ChanStatus::kTimedOut);
  EXPECT_GE(Clock::now() - t0, 20ms);

  ASSERT_EQ(ch.TryPut(1), ChanStatus::kOk);
  int two = 2;
  t0 = Clock::now();
  EXPECT_EQ(ch.Put(std::move(two), t0 + 20ms), ChanStatus::kTimedOut);
  EXPECT_GE(Clock::now() - t0, 20ms);
  EXPECT_EQ(two, 2);

  // A deadline already passed still lets a ready call act.
  EXPECT_EQ(ch.Take(&v, Clock::now() - 1s), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
}

TEST(ChannelTest, WaitersWakeOnDataRoomCloseAndStop) {
  IntChan ch(1);
  // A waiting taker gets an item put later.
  auto taker = std::async(std::launch::async, [&] {
    int v = 0;
    auto st = ch.Take(&v, Soon());
    return st == ChanStatus::kOk ? v : -1;
  });
  std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ch.Put(7, Soon()), ChanStatus::kOk);
  EXPECT_EQ(taker.get(), 7);

  // A waiting putter gets room when an item is taken.
  ASSERT_EQ(ch.TryPut(1), ChanStatus::kOk);
  auto putter = std::async(std::launch::async, [&] { return ch.Put(2, Soon()); });
  std::this_thread::sleep_for(5ms);
  int v = 0;
  ASSERT_EQ(ch.Take(&v, Soon()), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(putter.get(), ChanStatus::kOk);

  // A stop predicate ends a wait once WakeAll is called, and is tested
  // before any attempt.
  std::atomic<bool> stop{false};
  auto stopFn = [&] { return stop.load(); };
  auto blockedPut = std::async(std::launch::async, [&] { return ch.Put(3, IntChan::kForever, stopFn); });
  std::this_thread::sleep_for(5ms);
  stop = true;
  ch.WakeAll();
  EXPECT_EQ(blockedPut.get(), ChanStatus::kStopped);
  EXPECT_EQ(ch.Take(&v, Soon(), stopFn), ChanStatus::kStopped);  // an item is there, but stopped
  EXPECT_EQ(ch.Size(), 1u);
  ASSERT_EQ(ch.TryTake(&v), ChanStatus::kOk);

  // Close wakes a waiting taker.
  auto closedTaker = std::async(std::launch::async, [&] {
    int x = 0;
    return ch.Take(&x, IntChan::kForever);
  });
  std::this_thread::sleep_for(5ms);
  ch.Close();
  EXPECT_EQ(closedTaker.get(), ChanStatus::kClosed);
}

TEST(ChannelTest, TakeBatchDrainsUntilDone) {
  IntChan ch(10);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(ch.TryPut(int(i)), ChanStatus::kOk);
  std::vector<int> got;
  // Stops after the item that brings the sum to 3 or more: 0, 1, 2.
  int sum = 0;
  auto untilThree = [&](int x) { return (sum += x) >= 3; };
  ASSERT_EQ(ch.TakeBatch(&got, Soon(), NeverStop(), untilThree), ChanStatus::kOk);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  // Never done: takes everything there is, appending.
  ASSERT_EQ(ch.TakeBatch(&got, Soon(), NeverStop(), [](int) { return false; }), ChanStatus::kOk);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ch.TakeBatch(&got, Clock::now() + 5ms, NeverStop(), [](int) { return false; }),
            ChanStatus::kTimedOut);
  EXPECT_EQ(got.size(), 6u);
}

// Many producers and consumers through a small channel with blocking
// calls: nothing is lost or duplicated, each producer's items arrive in
// its order, and a missed wake-up would show as a timeout.
TEST(ChannelTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 20000;
  Channel<std::pair<int, int>> ch(3);
  std::atomic<int> failures{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (ch.Put({p, i}, Soon()) != ChanStatus::kOk) ++failures;
      }
    });
  }
  std::vector<std::vector<std::pair<int, int>>> seen(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        std::vector<std::pair<int, int>> batch;
        // Alternate single and batch takes.
        ChanStatus st;
        if (seen[c].size() % 2 == 0) {
          std::pair<int, int> v;
          st = ch.Take(&v, Soon());
          if (st == ChanStatus::kOk) batch.push_back(v);
        } else {
          st = ch.TakeBatch(&batch, Soon(), NeverStop(), [](const auto&) { return false; });
        }
        if (st == ChanStatus::kClosed) return;
        if (st != ChanStatus::kOk) {
          ++failures;
          return;
        }
        seen[c].insert(seen[c].end(), batch.begin(), batch.end());
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<int> count(kProducers, 0);
  for (const auto& items : seen) {
    std::map<int, int> last;  // per producer, within one consumer
    for (auto [p, i] : items) {
      auto it = last.find(p);
      if (it != last.end()) {
        EXPECT_LT(it->second, i) << "producer " << p << " out of order";
      }
      last[p] = i;
      ++count[p];
    }
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[p], kPerProducer);
}


// PutBatch puts a run in order under the same rules as Put: it fills the
// room there is, waits for more, and reports how many went in when it
// stops early (the rest stay with the caller).
TEST(ChannelTest, PutBatchPutsRunsInOrderAndStopsCleanly) {
  IntChan ch(4);
  std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<int> got;
  auto taker = std::async(std::launch::async, [&] {
    for (;;) {
      std::vector<int> batch;
      auto st = ch.TakeBatch(&batch, Soon(), NeverStop(), [](int) { return false; });
      if (st != ChanStatus::kOk) return st;
      got.insert(got.end(), batch.begin(), batch.end());
    }
  });
  size_t put = 0;
  EXPECT_EQ(ch.PutBatch(std::span<int>(items), &put, Soon()), ChanStatus::kOk);
  EXPECT_EQ(put, items.size());
  ch.Close();
  EXPECT_EQ(taker.get(), ChanStatus::kClosed);
  EXPECT_EQ(got, items);

  // Partly put: 2 places, no taker; the deadline ends the wait.
  IntChan small(2);
  std::vector<int> three = {1, 2, 3};
  EXPECT_EQ(small.PutBatch(std::span<int>(three), &put, Clock::now() + 20ms), ChanStatus::kTimedOut);
  EXPECT_EQ(put, 2u);
  EXPECT_EQ(small.Size(), 2u);
  // Stopped and closed: nothing more goes in.
  std::atomic<bool> stop{true};
  EXPECT_EQ(small.PutBatch(std::span<int>(three).subspan(2), &put, Soon(), [&] { return stop.load(); }),
            ChanStatus::kStopped);
  EXPECT_EQ(put, 0u);
  small.Close();
  EXPECT_EQ(small.PutBatch(std::span<int>(three).subspan(2), &put, Soon()), ChanStatus::kClosed);
  EXPECT_EQ(put, 0u);
}

// The batching wake-up policy may leave a few items waiting for a light
// sleeper, but never for long: a lone item reaches a taker that sleeps
// lightly (it has just taken something) or deeply (quiet for a while)
// within a light sleep, and a stop or a close wakes a sleeper at once,
// whatever the kind of its sleep. The test's bound is far above kLightSleep
// (5 ms), since a loaded machine can take over 100 ms to run a woken thread
// (seen under ASan beside a build), and far below the deadlines (10 s,
// 30 s) that a taker left asleep would wait out.
TEST(ChannelTest, BatchingChannelDeliversLoneItemsPromptlyAndWakesOnStop) {
  using namespace std::chrono;
  Channel<int> ch(100, 50);
  ASSERT_EQ(ch.WakeAt(), 50u);
  const auto bound = seconds(2);
  for (int round = 0; round < 6; ++round) {
    // Even rounds: the taker has just taken (light sleep); odd rounds: it
    // waits past a whole light sleep first (deep sleep).
    auto taker = std::async(std::launch::async, [&] {
      int v = -1;
      auto st = ch.Take(&v, Clock::now() + 10s);
      return std::make_pair(st, std::make_pair(v, Clock::now()));
    });
    std::this_thread::sleep_for(round % 2 == 0 ? 1ms : 20ms);
    const auto put = Clock::now();
    ASSERT_EQ(ch.TryPut(int(round)), ChanStatus::kOk);
    auto [st, got] = taker.get();
    ASSERT_EQ(st, ChanStatus::kOk);
    EXPECT_EQ(got.first, round);
    EXPECT_LT(got.second - put, bound) << "round " << round;
  }

  // A stop wakes a deep and a light sleeper at once (WakeAll).
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> stop{false};
    if (round == 1) {  // make the next sleep a light one: take something
      ASSERT_EQ(ch.TryPut(1), ChanStatus::kOk);
      int v;
      ASSERT_EQ(ch.TryTake(&v), ChanStatus::kOk);
    }
    auto taker = std::async(std::launch::async, [&] {
      int v;
      return ch.Take(&v, Clock::now() + 30s, [&] { return stop.load(); });
    });
    std::this_thread::sleep_for(round == 0 ? 30ms : 1ms);
    const auto t0 = Clock::now();
    stop = true;
    ch.WakeAll();
    EXPECT_EQ(taker.get(), ChanStatus::kStopped);
    EXPECT_LT(Clock::now() - t0, bound);
  }

  // A burst below the wake threshold still arrives whole, in order.
  std::vector<int> got;
  auto taker = std::async(std::launch::async, [&] {
    while (got.size() < 10) {
      if (ch.TakeBatch(&got, Clock::now() + 10s, NeverStop(), [](int) { return false; }) != ChanStatus::kOk) return;
    }
  });
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ch.Put(int(i), Soon()), ChanStatus::kOk);
  taker.get();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Close wakes a deep sleeper at once.
  auto closed = std::async(std::launch::async, [&] {
    int v;
    return ch.Take(&v, Clock::now() + 30s);
  });
  std::this_thread::sleep_for(20ms);
  const auto t0 = Clock::now();
  ch.Close();
  EXPECT_EQ(closed.get(), ChanStatus::kClosed);
  EXPECT_LT(Clock::now() - t0, bound);
}

}  // namespace
}  // namespace slicer
