// The task toolkit: one way for a task to own its threads and its stop flag.
//
//   - StopFlag: IsAlive / Kill, and sleeps that end at once on Kill. Every
//     task (tail, sync, fetch, common-point test, snapshot) and every slicer
//     keeps exactly one.
//   - Ended: a one-shot "this has finished" notification that any number of
//     threads can wait for.
//   - Owned threads are std::jthread members, declared after every field
//     their bodies use, so that they are joined (in the destructor) before
//     those fields go. A body that must stop on request reads its
//     std::stop_token or the task's StopFlag.
//
// Thread-safe: every operation may be called from any thread, any number of
// times, without external synchronization.
#pragma once

#include <atomic>
#include <chrono>

#include "scrivel/mutex.h"

namespace scrivel {

class StopFlag {
 public:
  using Clock = std::chrono::steady_clock;

  // True until Kill has been called. Takes no lock: a reader that tests
  // the flag once per document pays one load for it.
  bool IsAlive() const { return !killed_.load(std::memory_order_acquire); }
  // Sets the flag and wakes every sleeper. Returns at once.
  void Kill() EXCLUDES(mu_) {
    {
      // Set under the sleepers' lock, so that a sleeper that has just
      // found it clear is already waiting when the wake-up comes.
      MutexLock lock(mu_);
      killed_.store(true, std::memory_order_release);
    }
    cv_.NotifyAll();
  }
  // Sleeps until `deadline` or Kill, whichever comes first; returns
  // IsAlive() at wake-up.
  bool SleepUntil(Clock::time_point deadline) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.WaitUntil(mu_, deadline, [this] { return killed_.load(std::memory_order_acquire); });
    return IsAlive();
  }
  template <class Rep, class Period>
  bool SleepFor(std::chrono::duration<Rep, Period> d) const {
    return SleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::atomic<bool> killed_{false};  // set under mu_
};

class Ended {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks the end and wakes every waiter; later calls do nothing.
  void Set() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      set_ = true;
    }
    cv_.NotifyAll();
  }
  bool IsSet() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return set_;
  }
  void Wait() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return set_; });
  }
  // Returns IsSet() once `d` has passed or the end came.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.WaitUntil(mu_, Clock::now() + std::chrono::duration_cast<Clock::duration>(d),
                         [this]() NO_THREAD_SAFETY_ANALYSIS { return set_; });
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace scrivel
