// Appenders: the standard-error line writer and the level filter.
//
// FileAppender writes each record's FormatLog text to a file descriptor;
// it neither opens nor closes the descriptor. A record's text is written
// whole (a write cut short by a signal is continued), and the texts of
// concurrent Append calls of all FileAppenders never interleave.
// FilterAppender passes a record to the wrapped appender only when its
// filter accepts it; a dropped record is no failure.
// Both are safe for concurrent Append calls.
#pragma once

#include <functional>
#include <string>

#include "scrivel/logger.h"

namespace scrivel {

using Filter = std::function<bool(const Log&)>;

class FileAppender final : public Appender {
 public:
  explicit FileAppender(int fd) : fd_(fd) {}
  Error Append(const LogPtr& log) override;
  std::string TypeName() const override { return "*scrivel.FileAppender"; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class FilterAppender final : public Appender {
 public:
  FilterAppender(AppenderPtr appender, Filter filter)
      : Appender_(std::move(appender)), Filter_(std::move(filter)) {}
  Error Append(const LogPtr& log) override;
  std::string TypeName() const override { return "*scrivel.FilterAppender"; }

  AppenderPtr Appender_;
  scrivel::Filter Filter_;
};

// A filter appender passing records whose level is at least `threshold`.
AppenderPtr LevelFilter(Level threshold, AppenderPtr appender);

// "[%.4d/%.2d/%.2d %.2d:%.2d:%.2d] [%v.%v] [%v:%d] %v\n" in local time.
std::string FormatLog(const Log& log);

// The path's last `toKeep` directories and its file name ("/" separates).
std::string stripDirectories(std::string_view filepath, int toKeep);

}  // namespace scrivel
