// Mutex, MutexLock and CondVar: a std::mutex and a condition variable with
// clang's thread-safety annotations, so that the clang build checks lock
// discipline at compile time (-Wthread-safety). Under g++ the annotations
// compile to nothing.
//
// Mark every field a mutex protects with GUARDED_BY(mu_), every function
// that expects the caller to hold it with REQUIRES(mu_), and every public
// function that takes it itself with EXCLUDES(mu_).
//
// Thread-safe: a Mutex and a CondVar may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SCRIVEL_TSA(x) __attribute__((x))
#else
#define SCRIVEL_TSA(x)
#endif

#define CAPABILITY(x) SCRIVEL_TSA(capability(x))
#define SCOPED_CAPABILITY SCRIVEL_TSA(scoped_lockable)
#define GUARDED_BY(x) SCRIVEL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) SCRIVEL_TSA(pt_guarded_by(x))
#define REQUIRES(...) SCRIVEL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SCRIVEL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SCRIVEL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SCRIVEL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SCRIVEL_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS SCRIVEL_TSA(no_thread_safety_analysis)

namespace scrivel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for the lifetime of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable waited on with a Mutex held. Waits may wake
// spuriously: re-test the condition in a loop, or use the predicate forms.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false when `deadline` passed (the condition may still hold).
  bool WaitUntil(Mutex& mu, Clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // Waits until `pred()` holds or `deadline` passes; returns `pred()`.
  // `pred` runs with `mu` held.
  template <class Pred>
  bool WaitUntil(Mutex& mu, Clock::time_point deadline, Pred pred) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    bool held = cv_.wait_until(lock, deadline, std::move(pred));
    lock.release();
    return held;
  }
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, std::move(pred));
    lock.release();
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace scrivel
