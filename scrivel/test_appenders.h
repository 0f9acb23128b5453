// Appenders for the library's own tests.
#pragma once

#include <string>
#include <vector>

#include "scrivel/logger.h"
#include "scrivel/mutex.h"

namespace scrivel_test {

// Keeps every record it is given.
class RecordingAppender final : public scrivel::Appender {
 public:
  scrivel::Error Append(const scrivel::LogPtr& log) EXCLUDES(mu_) override {
    scrivel::MutexLock lock(mu_);
    logs_.push_back(log);
    return scrivel::Error();
  }
  std::string TypeName() const override { return "*testing.RecordingAppender"; }
  std::vector<scrivel::LogPtr> logs() const EXCLUDES(mu_) {
    scrivel::MutexLock lock(mu_);
    return logs_;
  }

 private:
  mutable scrivel::Mutex mu_;
  std::vector<scrivel::LogPtr> logs_ GUARDED_BY(mu_);
};

// Fails every record with a fixed text, counting the calls.
class FailingAppender final : public scrivel::Appender {
 public:
  explicit FailingAppender(std::string why) : why_(std::move(why)) {}
  scrivel::Error Append(const scrivel::LogPtr&) override {
    ++calls;
    return scrivel::Error::Plain(why_);
  }
  std::string TypeName() const override { return "*testing.FailingAppender"; }
  int calls = 0;

 private:
  std::string why_;
};

}  // namespace scrivel_test
