// Loggers and log records.
//
// A Logger is a prefix and a list of appenders. Each call makes one record
// (Log) that keeps the template and arguments (formatted lazily, once per
// appender that asks), the caller's file and line and the local time,
// offers it to the process-wide Cache and hands it to every appender in
// order. The logger has no level threshold and no lock: filtering is per
// appender, and appending runs synchronously in the calling thread.
//
// A Logger is a plain value; copies share their appenders. Any number of
// threads may log through copies of one logger at once; appenders must be
// safe for concurrent Append calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/error.h"
#include "scrivel/format.h"

namespace scrivel {

enum class Level : uint8_t { Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The level's name: "debug", "info", "warn", "error", or "off?".
std::string_view Type(Level level);

struct Log {
  std::string Prefix;
  scrivel::Level Level;
  std::string Filename;  // last two directories and name
  int64_t Line;
  std::chrono::system_clock::time_point Timestamp;
  std::string messageFmt;
  std::vector<Arg> args;

  // The message: messageFmt formatted with args, anew on every call.
  std::string Message() const;
};
using LogPtr = std::shared_ptr<const Log>;

class Appender {
 public:
  virtual ~Appender() = default;
  // Writes or forwards the record. Returns no error on success.
  virtual scrivel::Error Append(const LogPtr& log) = 0;
  // The appender's type name, as "%T" shows it.
  virtual std::string TypeName() const = 0;
};
using AppenderPtr = std::shared_ptr<Appender>;

struct LogResult {
  LogPtr log;                         // none when no record was made
  std::vector<scrivel::Error> failures;  // one per failing appender
};

class Logger {
 public:
  Logger() = default;
  Logger(std::string prefix, std::vector<AppenderPtr> appenders)
      : Prefix(std::move(prefix)), Appenders(std::move(appenders)) {}

  template <class... A>
  LogResult Logf(scrivel::Level level, Fmt fmt, A&&... args) const {
    return logf(level, fmt.loc, std::string(fmt.text), {Arg(std::forward<A>(args))...});
  }

  // Logs, then returns a plain error whose text is the record's message.
  template <class... A>
  scrivel::Error Errorf(scrivel::Level level, Fmt fmt, A&&... args) const {
    auto r = logf(level, fmt.loc, std::string(fmt.text), {Arg(std::forward<A>(args))...});
    return errorFrom(r, fmt.text);
  }

  // Logs the template, a line feed and stackErr's full text (for a
  // StackError: message and trace lines). `args` fill the caller's template
  // only; the error's text is copied verbatim, percent signs included.
  template <class... A>
  LogResult Stackf(scrivel::Level level, const scrivel::Error& stackErr, Fmt fmt, A&&... args) const {
    std::string tmpl = Sprintf("%v\n%v", fmt.text, EscapePercent(stackErr.Text()));
    return logf(level, fmt.loc, std::move(tmpl), {Arg(std::forward<A>(args))...});
  }

  // The core of the three above; `caller` is the position of the code
  // that called them.
  LogResult logf(scrivel::Level level, const std::source_location& caller, std::string messageFmt,
                 std::vector<Arg> args) const;

  std::string Prefix;
  std::vector<AppenderPtr> Appenders;

 private:
  static scrivel::Error errorFrom(const LogResult& r, std::string_view tmpl);
};

}  // namespace scrivel
