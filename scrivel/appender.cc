/*
 * Turns a record into text and writes it to a descriptor, optionally behind a level test. A record
 * that the filter accepts goes on to the wrapped appender, whose result comes back unchanged.
 * FileAppender formats the record and then writes the bytes under one process-wide lock.
 */
#include "scrivel/appender.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

#include "scrivel/mutex.h"

namespace scrivel {

namespace {
// Serialises the writes of every FileAppender: a pipe keeps a write whole
// only up to PIPE_BUF bytes, and a record with a stack trace can be longer.
Mutex& writeMutex() {
  static Mutex* mu = new Mutex();
  return *mu;
}
}  // namespace

Error FileAppender::Append(const LogPtr& log) {
  std::string text = FormatLog(*log);
  // Taken after formatting, so that only the writing is serialised, and held across the loop, so
  // that the pieces of a partly written record stay together.
  MutexLock lock(writeMutex());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Plain(Sprintf("write: %v", std::generic_category().message(errno)));
    }
    if (n == 0) return Error::Plain("write: short write");
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error FilterAppender::Append(const LogPtr& log) {
  if (!Filter_(*log)) return Error();
  return Appender_->Append(log);
}

AppenderPtr LevelFilter(Level threshold, AppenderPtr appender) {
  return std::make_shared<FilterAppender>(std::move(appender), [threshold](const Log& log) {
    return static_cast<uint8_t>(log.Level) >= static_cast<uint8_t>(threshold);
  });
}

std::string FormatLog(const Log& log) {
  time_t secs = std::chrono::system_clock::to_time_t(log.Timestamp);
  struct tm tm;
  localtime_r(&secs, &tm);
  return Sprintf("[%.4d/%.2d/%.2d %.2d:%.2d:%.2d] [%v.%v] [%v:%d] %v\n", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, log.Prefix, Type(log.Level), log.Filename, log.Line,
                 log.Message());
}

std::string stripDirectories(std::string_view filepath, int toKeep) {
  size_t cut = filepath.rfind('/');
  if (cut == std::string_view::npos) return std::string(filepath);
  for (int i = 0; i < toKeep; ++i) {
    // At 0, cut - 1 would wrap around and the search would restart from the end: "/a/b" keeping 2
    // would give "b" instead of "a/b".
    if (cut == 0) break;
    size_t prev = filepath.rfind('/', cut - 1);
    if (prev == std::string_view::npos) break;
    cut = prev;
  }
  return std::string(filepath.substr(cut + 1));
}

}  // namespace scrivel
