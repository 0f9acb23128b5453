// An appender for tests that keeps each record as "<level> <message>".
// Safe for concurrent Append calls.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/logger.h"
#include "scrivel/mutex.h"

namespace testsupport {

// Turns each log record into one line of text and lets a test read the lines back, search them or
// wait for one. Threads that log and the test's own thread share lines_, which mu_ guards, and
// Lines hands out a copy so the caller can walk it while logging goes on.
class LogCapture final : public scrivel::Appender {
 public:
  scrivel::Error Append(const scrivel::LogPtr& log) EXCLUDES(mu_) override {
    scrivel::MutexLock l(mu_);
    lines_.push_back(std::string(scrivel::Type(log->Level)) + " " + log->Message());
    return scrivel::Error();
  }
  std::string TypeName() const override { return "*testsupport.LogCapture"; }

  std::vector<std::string> Lines() const EXCLUDES(mu_) {
    scrivel::MutexLock l(mu_);
    return lines_;
  }
  void Clear() EXCLUDES(mu_) {
    scrivel::MutexLock l(mu_);
    lines_.clear();
  }
  // True when some record contains `text`.
  bool Has(const std::string& text) const EXCLUDES(mu_) {
    scrivel::MutexLock l(mu_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Holds no lock itself: each Has call takes and releases mu_, so appenders get in during the
  // sleeps.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Has(text)) {
      // Has runs before this test, so a limit of 0 still finds text already logged.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  mutable scrivel::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace testsupport
