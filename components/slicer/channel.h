// Channel<T>: a bounded, closable FIFO queue between threads.
//
// Thread-safe: any number of threads may put, take, close and wake at the
// same time without external synchronization. Items leave in the order in
// which they went in. The channel never holds more than Capacity() items.
//
// Calls come in two kinds:
//   - Try... calls never wait.
//   - Put/PutBatch/Take/TakeBatch wait until they can act, the channel is
//     closed, `stop()` becomes true, or `deadline` passes (kForever: no
//     deadline). `stop` is any callable returning bool, tested before every
//     attempt and whenever the waiter wakes; it must be cheap and
//     thread-safe (it is called with the channel's mutex held and while
//     spinning). A thread that makes some waiter's `stop()` true must call
//     WakeAll() afterwards, or that waiter notices only when something else
//     wakes it.
//
// Wake-ups. Notifications go only to threads that sleep, so an idle
// channel costs no CPU. A cross-core wake-up costs tens of microseconds
// of latency and several of CPU, more than moving a run of small items, so
// the channel hands items over in runs where it can:
//   - Plain channel (wakeAt == 1): a put wakes a sleeping taker at once; a
//     take wakes sleeping putters at once.
//   - Batching channel (wakeAt > 1), for one hot queue such as a slicer's
//     input: a taker that has taken something and finds the channel empty
//     sleeps lightly. A light sleeper is woken by the put that makes
//     wakeAt items wait, or wakes by itself after kLightSleep (at most
//     10 ms), and takes what is there. A taker whose light sleep brought
//     nothing sleeps deeply: the next put wakes it at once, so a lone item
//     after a quiet spell waits for no timer, and an idle channel has no
//     timer running. While items come fast (half a million a second or
//     more since the previous take), a taker spins briefly for the next
//     run instead of sleeping, and a putter facing a full channel spins
//     briefly for room, because the taker is about to take everything.
// Close and WakeAll wake every sleeper at once, whatever its kind.
//
// Batches: TakeBatch drains what has piled up under one lock; PutBatch
// puts a run of items under one lock, waiting for room as needed.
//
// Closing: Close() is final and may be called any number of times. After
// it, puts fail with kClosed (the item stays with the caller) and takes
// still drain the items already queued; once it is empty, takes return
// kClosed. Putting into a closed channel is a caller's mistake in most
// protocols; the channel reports it instead of accepting the item.
//
// Items are moved in and out; a failed put leaves the caller's item as it
// was. The channel must outlive every call on it (notifications are sent
// with the mutex held, so a returning call no longer touches the channel).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/mutex.h"

namespace slicer {

enum class ChanStatus {
  kOk,          // the item was put or taken (TakeBatch: at least one)
  kWouldBlock,  // Try...: full (put) or empty and open (take)
  kClosed,      // put: the channel is closed; take: it is closed and empty
  kStopped,     // stop() returned true; nothing was put or taken
  kTimedOut,    // the deadline passed; nothing was put or taken
};

struct NeverStop {
  bool operator()() const { return false; }
};

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kForever = Clock::time_point::max();
  // The longest a light sleeper leaves waiting items unseen.
  static constexpr std::chrono::nanoseconds kLightSleep = std::chrono::milliseconds(5);

  // REQUIRES: capacity >= 1. `wakeAt` (clamped to 1..capacity) selects the
  // wake-up policy described above: 1 for a plain channel.
  explicit Channel(size_t capacity, size_t wakeAt = 1)
      : cap_(capacity < 1 ? 1 : capacity), wakeAt_(std::clamp<size_t>(wakeAt, 1, cap_)), ring_(cap_) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return cap_; }
  size_t WakeAt() const { return wakeAt_; }
  // Items queued now; a snapshot that may be stale when it returns.
  size_t Size() const { return count_.load(std::memory_order_acquire); }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // True once the channel is closed and every item has been taken: no
  // take will ever succeed again.
  bool IsClosedAndEmpty() const {
    Guard l(*this);
    return closed_.load(std::memory_order_relaxed) && n_ == 0;
  }

  // Puts `item` if there is room. kOk (item moved from), kWouldBlock (full)
  // or kClosed; on failure `item` is untouched.
  ChanStatus TryPut(T&& item) {
    Guard l(*this);
    if (closed_.load(std::memory_order_relaxed)) return ChanStatus::kClosed;
    if (n_ == cap_) return ChanStatus::kWouldBlock;
    pushLocked(std::move(item));
    afterPutLocked();
    return ChanStatus::kOk;
  }

  // Puts `item`, waiting for room. kOk (item moved from), kClosed, kStopped
  // or kTimedOut; on failure `item` is untouched.
  template <class Stop = NeverStop>
  ChanStatus Put(T&& item, Clock::time_point deadline = kForever, Stop&& stop = Stop()) {
    size_t put = 0;
    const ChanStatus st = putImpl(std::span<T>(&item, 1), &put, deadline, stop);
    return put == 1 ? ChanStatus::kOk : st;
  }

  // Puts the items of `items` in order, each under the same rules as Put,
  // as many as there is room for under one lock, waiting for room between
  // runs. Sets `*put` to the number put (items[0..*put) are moved from, the
  // rest untouched). kOk when all were put, else why the rest were not:
  // kClosed, kStopped or kTimedOut.
  template <class Stop = NeverStop>
  ChanStatus PutBatch(std::span<T> items, size_t* put, Clock::time_point deadline = kForever,
                      Stop&& stop = Stop()) {
    return putImpl(items, put, deadline, stop);
  }

  // Takes the oldest item into `*out`. kOk, kWouldBlock (empty, open) or
  // kClosed (closed and empty).
  ChanStatus TryTake(T* out) {
    Guard l(*this);
    if (n_ == 0) return closed_.load(std::memory_order_relaxed) ? ChanStatus::kClosed : ChanStatus::kWouldBlock;
    *out = popLocked();
    afterTakeLocked(1);
    return ChanStatus::kOk;
  }

  // Takes the oldest item into `*out`, waiting for one. kOk, kClosed
  // (closed and empty), kStopped or kTimedOut.
  template <class Stop = NeverStop>
  ChanStatus Take(T* out, Clock::time_point deadline = kForever, Stop&& stop = Stop()) {
    auto one = [](const T&) { return true; };
    return takeImpl(deadline, stop, one, [out](T&& v) { *out = std::move(v); });
  }

  // Waits for at least one item like Take, then moves items in order to
  // the end of `*out` until the channel is empty or `done(item)`, called
  // after each item is taken, returns true. Lets a woken taker drain what
  // has piled up under one lock. kOk when one or more items were taken,
  // else kClosed, kStopped or kTimedOut (nothing appended).
  template <class Stop = NeverStop, class Done>
  ChanStatus TakeBatch(std::vector<T>* out, Clock::time_point deadline, Stop&& stop, Done&& done) {
    return takeImpl(deadline, stop, done, [out](T&& v) { out->push_back(std::move(v)); });
  }

  // Closes the channel and wakes every waiter. Idempotent.
  void Close() {
    Guard l(*this);
    closed_.store(true, std::memory_order_release);
    notifyAllLocked();
  }

  // Wakes every waiter so that it re-tests its stop predicate.
  void WakeAll() {
    Guard l(*this);
    notifyAllLocked();
  }

 private:
  // How long a taker spins for the next run while items come fast, and a
  // putter for room in a full batching channel: a few cross-core wake-ups.
  static constexpr std::chrono::nanoseconds kTakeSpin = std::chrono::microseconds(50);
  static constexpr std::chrono::nanoseconds kPutSpin = std::chrono::microseconds(100);
  // Items that came at most this far apart on average (half a million a
  // second or more) count as coming fast.
  static constexpr std::chrono::nanoseconds kHotItemGap = std::chrono::microseconds(2);
  static constexpr int kLockSpins = 200;

  bool batching() const { return wakeAt_ > 1; }

  template <class Stop>
  ChanStatus putImpl(std::span<T> items, size_t* put, Clock::time_point deadline, Stop& stop) {
    *put = 0;
    if (items.empty()) return ChanStatus::kOk;
    bool spun = false;
    Guard l(*this);
    for (;;) {
      if (closed_.load(std::memory_order_relaxed)) return ChanStatus::kClosed;
      if (stop()) return ChanStatus::kStopped;
      if (n_ < cap_) {
        do {
          pushLocked(std::move(items[*put]));
          ++*put;
        } while (*put < items.size() && n_ < cap_);
        afterPutLocked();
        if (*put == items.size()) return ChanStatus::kOk;
        spun = false;
        continue;
      }
      if (batching() && !spun) {
        // The taker is about to take a whole run: waiting for it costs
        // less than a sleep and a wake-up.
        spun = true;
        l.Unlock();
        spin(std::min(deadline, Clock::now() + kPutSpin), [&] {
          return count_.load(std::memory_order_acquire) < cap_ || closed_.load(std::memory_order_acquire) || stop();
        });
        l.Lock();
        continue;
      }
      ++putters_waiting_;
      const bool slept = sleepUntil(not_full_, deadline);
      --putters_waiting_;
      if (!slept) return ChanStatus::kTimedOut;
    }
  }

  template <class Stop, class Done, class Sink>
  ChanStatus takeImpl(Clock::time_point deadline, Stop& stop, Done& done, Sink sink) {
    // While items come fast, a taker gathers a run rather than taking
    // them one by one: each take moves the channel's cache lines between
    // the two sides and makes the next put wait for them.
    const size_t run = std::max<size_t>(1, wakeAt_ / 4);
    bool spun = false;
    Guard l(*this);
    for (;;) {
      if (stop()) return ChanStatus::kStopped;
      if (n_ > 0 && (n_ >= run || !hot_ || spun || closed_.load(std::memory_order_relaxed))) {
        drainLocked(done, sink);
        return ChanStatus::kOk;
      }
      if (n_ == 0 && closed_.load(std::memory_order_relaxed)) return ChanStatus::kClosed;
      if (hot_ && !spun) {
        spun = true;
        l.Unlock();
        spin(std::min(deadline, Clock::now() + kTakeSpin), [&] {
          return count_.load(std::memory_order_acquire) >= run || closed_.load(std::memory_order_acquire) || stop();
        });
        l.Lock();
        continue;
      }
      // A light sleep ends after kLightSleep or once wakeAt items wait; a
      // deep one at the first put. Both end on Close, WakeAll, the deadline.
      if (batching() && light_ok_) {
        ++light_takers_;
        const Clock::time_point until = std::min(deadline, Clock::now() + kLightSleep);
        sleepUntil(not_empty_, until);
        --light_takers_;
        // Quiet for a whole light sleep: sleep deeply from now on.
        if (n_ == 0 && Clock::now() >= until) light_ok_ = false;
        continue;
      }
      ++deep_takers_;
      const bool slept = sleepUntil(not_empty_, deadline);
      --deep_takers_;
      if (!slept) return ChanStatus::kTimedOut;
    }
  }

  template <class Done, class Sink>
  void drainLocked(Done& done, Sink& sink) REQUIRES(mu_) {
    size_t taken = 0;
    while (n_ > 0) {
      T v = popLocked();
      ++taken;
      const bool enough = done(static_cast<const T&>(v));
      sink(std::move(v));
      if (enough) break;
    }
    afterTakeLocked(taken);
  }

  // Sleeps until notified or `until`; false, without sleeping, once
  // `until` has passed. The caller re-tests its condition either way.
  bool sleepUntil(scrivel::CondVar& cv, Clock::time_point until) REQUIRES(mu_) {
    if (until == kForever) {
      cv.Wait(mu_);
      return true;
    }
    if (Clock::now() >= until) return false;
    (void)cv.WaitUntil(mu_, until);
    return true;
  }

  // Spins until `ready()` or `until`, polling every microsecond or so: the
  // state it reads is written by the other side, and polling it on every
  // pause would pull that cache line away from the writer each time.
  template <class Ready>
  static void spin(Clock::time_point until, Ready ready) {
    for (;;) {
      for (int i = 0; i < 8; ++i) {
        if (ready()) return;
        for (int k = 0; k < 16; ++k) cpuRelax();
      }
      if (Clock::now() >= until) return;
    }
  }

  // Holds the channel's mutex for its scope, and lets a waiter that spins
  // give it up and take it again. Takes the mutex by trying briefly before
  // blocking: it is held only for a few moves, and a blocked locker costs
  // a futex sleep and wake-up.
  class SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(const Channel& c) ACQUIRE(c.mu_) : mu_(c.mu_) { lockSpinning(); }
    ~Guard() RELEASE() {
      if (held_) mu_.Unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    void Unlock() RELEASE() {
      held_ = false;
      mu_.Unlock();
    }
    void Lock() ACQUIRE() {
      lockSpinning();
      held_ = true;
    }

   private:
    void lockSpinning() NO_THREAD_SAFETY_ANALYSIS {
      for (int i = 0; i < kLockSpins; ++i) {
        if (mu_.TryLock()) return;
        cpuRelax();
      }
      mu_.Lock();
    }
    scrivel::Mutex& mu_;
    bool held_ = true;
  };

  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void pushLocked(T&& item) REQUIRES(mu_) {
    size_t tail = head_ + n_;
    if (tail >= cap_) tail -= cap_;
    ring_[tail].emplace(std::move(item));
    ++n_;
  }

  void afterPutLocked() REQUIRES(mu_) {
    count_.store(n_, std::memory_order_release);
    wakeTakersLocked();
  }

  void wakeTakersLocked() REQUIRES(mu_) {
    if (deep_takers_ > 0 || (light_takers_ > 0 && n_ >= wakeAt_)) not_empty_.NotifyAll();
  }

  // Leaves count_ to afterTakeLocked: a spinning putter reads it, and one
  // store per take instead of one per item keeps its cache line still.
  T popLocked() REQUIRES(mu_) {
    T v = std::move(*ring_[head_]);
    ring_[head_].reset();
    if (++head_ == cap_) head_ = 0;
    --n_;
    return v;
  }

  void afterTakeLocked(size_t taken) REQUIRES(mu_) {
    count_.store(n_, std::memory_order_release);
    if (batching()) {
      light_ok_ = true;
      const Clock::time_point now = Clock::now();
      hot_ = now - last_take_ < kHotItemGap * static_cast<int64_t>(taken);
      last_take_ = now;
    }
    if (putters_waiting_ > 0) {
      if (taken == 1) {
        not_full_.NotifyOne();
      } else {
        not_full_.NotifyAll();
      }
    }
    // Another taker may be asleep while items remain (a batch stopped early).
    if (n_ > 0) wakeTakersLocked();
  }

  void notifyAllLocked() REQUIRES(mu_) {
    if (deep_takers_ + light_takers_ > 0) not_empty_.NotifyAll();
    if (putters_waiting_ > 0) not_full_.NotifyAll();
  }

  const size_t cap_;
  const size_t wakeAt_;
  mutable scrivel::Mutex mu_;
  // Mirrors of n_ and the closed state, written under mu_, read by spinners.
  std::atomic<size_t> count_{0};
  std::atomic<bool> closed_{false};
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t n_ GUARDED_BY(mu_) = 0;
  scrivel::CondVar not_empty_;
  scrivel::CondVar not_full_;
  std::vector<std::optional<T>> ring_ GUARDED_BY(mu_);
  int light_takers_ GUARDED_BY(mu_) = 0;
  int deep_takers_ GUARDED_BY(mu_) = 0;
  int putters_waiting_ GUARDED_BY(mu_) = 0;
  // Batching channels only: a take happened since the last quiet light
  // sleep; items came fast up to the last take; when the last take
  // happened.
  bool light_ok_ GUARDED_BY(mu_) = false;
  bool hot_ GUARDED_BY(mu_) = false;
  Clock::time_point last_take_ GUARDED_BY(mu_){};
};

}  // namespace slicer
