// Appenders for the library's own tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "scrivel/logger.h"

namespace scrivel_test {

// Keeps every record it is given.
class RecordingAppender final : public scrivel::Appender {
 public:
  scrivel::Error Append(const scrivel::LogPtr& log) override {
    std::lock_guard lock(mu_);
    logs_.push_back(log);
    return scrivel::Error();
  }
  std::string TypeName() const override { return "*testing.RecordingAppender"; }
  std::vector<scrivel::LogPtr> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<scrivel::LogPtr> logs_;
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
