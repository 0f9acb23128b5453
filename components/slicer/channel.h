// Channel<T>: a bounded, closable FIFO queue between threads.
//
// Thread-safe: any number of threads may put, take, close and wake at the
// same time without external synchronization. Items leave in the order in
// which they went in. The channel never holds more than Capacity() items.
//
// Calls come in two kinds:
//   - Try... calls never wait.
//   - Put/Take/TakeBatch wait until they can act, the channel is closed,
//     `stop()` becomes true, or `deadline` passes (kForever: no deadline).
//     `stop` is any callable returning bool, tested before every attempt
//     and whenever the waiter wakes; it must be cheap and thread-safe (it
//     is called with the channel's mutex held and while spinning). A
//     thread that makes some waiter's `stop()` true must call WakeAll()
//     afterwards, or that waiter notices only when something else wakes it.
//
// Waiting is a spin followed by a condition-variable sleep. The spin lasts
// up to 100 us when most recent waits on the same side came true within
// that time, and a putter facing a full channel keeps spinning while
// takers are taking (a take less than 2 ms ago): a cross-core wake-up
// costs tens of microseconds, longer than a small channel's worth of work.
// Notifications go only to threads that actually sleep: a put notifies a
// sleeping taker, a take notifies sleeping putters, Close and WakeAll
// notify everyone. An idle channel therefore costs no CPU at all.
//
// Batches: TakeBatch lets a taker drain what has piled up under one lock.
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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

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

  // REQUIRES: capacity >= 1.
  explicit Channel(size_t capacity) : cap_(capacity < 1 ? 1 : capacity), ring_(cap_) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return cap_; }
  // Items queued now; a snapshot that may be stale when it returns.
  size_t Size() const { return count_.load(std::memory_order_acquire); }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // True once the channel is closed and every item has been taken: no
  // take will ever succeed again.
  bool IsClosedAndEmpty() const {
    std::unique_lock<std::mutex> l = lock();
    return closed_.load(std::memory_order_relaxed) && n_ == 0;
  }

  // Puts `item` if there is room. kOk (item moved from), kWouldBlock (full)
  // or kClosed; on failure `item` is untouched.
  ChanStatus TryPut(T&& item) {
    std::unique_lock<std::mutex> l = lock();
    if (closed_.load(std::memory_order_relaxed)) return ChanStatus::kClosed;
    if (n_ == cap_) return ChanStatus::kWouldBlock;
    pushLocked(std::move(item));
    return ChanStatus::kOk;
  }

  // Puts `item`, waiting for room. kOk (item moved from), kClosed, kStopped
  // or kTimedOut; on failure `item` is untouched.
  template <class Stop = NeverStop>
  ChanStatus Put(T&& item, Clock::time_point deadline = kForever, Stop&& stop = Stop()) {
    if (!stop()) {
      // Fast path: room now, no waiting.
      std::unique_lock<std::mutex> l = lock();
      if (!closed_.load(std::memory_order_relaxed) && n_ < cap_) {
        pushLocked(std::move(item));
        return ChanStatus::kOk;
      }
    }
    const Clock::time_point start = Clock::now();
    spin(put_score_, start, deadline, [&] {
      return count_.load(std::memory_order_acquire) < cap_ || closed_.load(std::memory_order_acquire) || stop();
    }, &last_take_ns_);
    std::unique_lock<std::mutex> l = lock();
    for (;;) {
      if (closed_.load(std::memory_order_relaxed)) return ChanStatus::kClosed;
      if (stop()) return ChanStatus::kStopped;
      if (n_ < cap_) {
        pushLocked(std::move(item));
        record(put_score_, start, room_at_);
        return ChanStatus::kOk;
      }
      if (!sleep(l, not_full_, putters_waiting_, deadline)) {
        record(put_score_, start, Clock::now());
        return ChanStatus::kTimedOut;
      }
    }
  }

  // Takes the oldest item into `*out`. kOk, kWouldBlock (empty, open) or
  // kClosed (closed and empty).
  ChanStatus TryTake(T* out) {
    std::unique_lock<std::mutex> l = lock();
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
    std::unique_lock<std::mutex> l = lock();
    closed_.store(true, std::memory_order_release);
    notifyAllLocked();
  }

  // Wakes every waiter so that it re-tests its stop predicate.
  void WakeAll() {
    std::unique_lock<std::mutex> l = lock();
    notifyAllLocked();
  }

 private:
  // About two cross-core wake-ups: when waits are usually this short, a
  // spin costs less than a sleep, and a sleeping taker would make every
  // put pay for its wake-up. Longer waits are slept through.
  static constexpr int64_t kSpinNs = 100'000;
  static constexpr int kScoreOne = 1024;
  static constexpr int kLockSpins = 200;
  static constexpr int64_t kActiveNs = 2'000'000;

  template <class Stop, class Done, class Sink>
  ChanStatus takeImpl(Clock::time_point deadline, Stop& stop, Done& done, Sink sink) {
    if (!stop()) {
      std::unique_lock<std::mutex> l = lock();
      if (n_ > 0) {
        drainLocked(done, sink);
        return ChanStatus::kOk;
      }
      if (closed_.load(std::memory_order_relaxed)) return ChanStatus::kClosed;
    }
    const Clock::time_point start = Clock::now();
    spin(take_score_, start, deadline, [&] {
      return count_.load(std::memory_order_acquire) > 0 || closed_.load(std::memory_order_acquire) || stop();
    });
    std::unique_lock<std::mutex> l = lock();
    for (;;) {
      if (stop()) return ChanStatus::kStopped;
      if (n_ > 0) {
        record(take_score_, start, data_at_);
        drainLocked(done, sink);
        return ChanStatus::kOk;
      }
      if (closed_.load(std::memory_order_relaxed)) return ChanStatus::kClosed;
      if (!sleep(l, not_empty_, takers_waiting_, deadline)) {
        record(take_score_, start, Clock::now());
        return ChanStatus::kTimedOut;
      }
    }
  }

  template <class Done, class Sink>
  void drainLocked(Done& done, Sink& sink) {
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

  // Sleeps until notified or `deadline`; false once the deadline has passed.
  bool sleep(std::unique_lock<std::mutex>& l, std::condition_variable& cv, int& waiting,
             Clock::time_point deadline) {
    if (deadline != kForever && Clock::now() >= deadline) return false;
    ++waiting;
    if (deadline == kForever) {
      cv.wait(l);
    } else {
      cv.wait_until(l, deadline);
    }
    --waiting;
    return true;
  }

  // Spins while `ready()` is false: for up to kSpinNs while most recent
  // waits on this side came true within that time (a spin then usually
  // saves a sleep and a cross-core wake-up, which cost more), and beyond
  // that for as long as the other side keeps acting (`lastActNs`, for
  // putters: a take less than kActiveNs ago). A full channel whose takers
  // are busy is a bottleneck at work: a putter that slept there would
  // leave them without input for a whole wake-up when they catch up.
  template <class Ready>
  static void spin(const std::atomic<int>& score, Clock::time_point start, Clock::time_point deadline,
                   Ready ready, const std::atomic<int64_t>* lastActNs = nullptr) {
    const bool scored = score.load(std::memory_order_relaxed) >= kScoreOne / 2;
    if (!scored && lastActNs == nullptr) return;
    const Clock::time_point until = scored ? start + std::chrono::nanoseconds(kSpinNs) : start;
    for (int i = 0;; ++i) {
      if (ready()) return;
      cpuRelax();
      if ((i & 15) != 15) continue;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return;
      if (now < until) continue;
      if (lastActNs == nullptr ||
          now.time_since_epoch().count() - lastActNs->load(std::memory_order_relaxed) >= kActiveNs) {
        return;
      }
    }
  }

  // Folds the outcome of one wait into the side's score: a moving share
  // (in 1/kScoreOne) of waits whose condition came true within kSpinNs.
  // `ready` is when the other side made room or data; for a waiter that
  // slept, that is earlier than its wake-up, so a sleeper's wake-up
  // latency does not count against spinning.
  static void record(std::atomic<int>& score, Clock::time_point start, Clock::time_point ready) {
    const bool shortWait = ready - start < std::chrono::nanoseconds(kSpinNs);
    const int sc = score.load(std::memory_order_relaxed);
    score.store(sc + ((shortWait ? kScoreOne : 0) - sc) / 8, std::memory_order_relaxed);
  }

  // Takes the mutex, trying briefly before blocking: it is held only for
  // a few moves, and a blocked locker costs a futex sleep and wake-up.
  std::unique_lock<std::mutex> lock() const {
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    for (int i = 0; !l.owns_lock() && i < kLockSpins; ++i) {
      cpuRelax();
      l.try_lock();
    }
    if (!l.owns_lock()) l.lock();
    return l;
  }

  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void pushLocked(T&& item) {
    ring_[(head_ + n_) % cap_].emplace(std::move(item));
    ++n_;
    count_.store(n_, std::memory_order_release);
    data_at_ = Clock::now();
    if (takers_waiting_ > 0) not_empty_.notify_one();
  }

  // Leaves count_ to afterTakeLocked: a spinning putter reads it, and one
  // store per take instead of one per item keeps its cache line still.
  T popLocked() {
    T v = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % cap_;
    --n_;
    return v;
  }

  void afterTakeLocked(size_t freed) {
    count_.store(n_, std::memory_order_release);
    room_at_ = Clock::now();
    last_take_ns_.store(room_at_.time_since_epoch().count(), std::memory_order_relaxed);
    if (putters_waiting_ > 0) {
      if (freed == 1) {
        not_full_.notify_one();
      } else {
        not_full_.notify_all();
      }
    }
    // Another taker may be asleep while items remain (a batch stopped early).
    if (n_ > 0 && takers_waiting_ > 0) not_empty_.notify_one();
  }

  void notifyAllLocked() {
    if (takers_waiting_ > 0) not_empty_.notify_all();
    if (putters_waiting_ > 0) not_full_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::optional<T>> ring_;  // guarded by mu_
  size_t head_ = 0;                     // guarded by mu_
  size_t n_ = 0;                        // guarded by mu_
  int takers_waiting_ = 0;              // guarded by mu_
  int putters_waiting_ = 0;             // guarded by mu_
  Clock::time_point data_at_{};         // guarded by mu_: the last put
  Clock::time_point room_at_{};         // guarded by mu_: the last take
  // Mirrors of n_ and the closed state, written under mu_, read by spinners.
  std::atomic<size_t> count_{0};
  std::atomic<bool> closed_{false};
  // Per side, the share of recent waits that were short (gates spinning).
  // When the last take happened (steady clock, ns), for spinning putters.
  std::atomic<int64_t> last_take_ns_{0};
  std::atomic<int> put_score_{kScoreOne / 2};
  std::atomic<int> take_score_{kScoreOne / 2};
};

}  // namespace slicer
