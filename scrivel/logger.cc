/*
 * Turns one logging call into a shared immutable record, caches it, then passes it to each
 * appender in order, collecting failures in the result instead of stopping at the first.
 */
#include "scrivel/logger.h"

#include "scrivel/appender.h"
#include "scrivel/memory.h"

namespace scrivel {

std::string_view Type(Level level) {
  switch (static_cast<uint8_t>(level)) {
    case 1: return "debug";
    case 2: return "info";
    case 3: return "warn";
    case 4: return "error";
    default: return "off?";
  }
}

std::string Log::Message() const { return Format(messageFmt, args); }

LogResult Logger::logf(scrivel::Level level, const std::source_location& caller, std::string messageFmt,
                       std::vector<Arg> args) const {
  LogResult result;
  const char* file = caller.file_name();
  if (file == nullptr || *file == '\0') {
    // No record exists on this path, so nothing is cached or appended and result.log stays null.
    result.failures.push_back(Error::Plain("Failed to find the calling method."));
    return result;
  }
  auto log = std::make_shared<Log>(Log{Prefix, level, stripDirectories(file, 2), static_cast<int64_t>(caller.line()),
                                       std::chrono::system_clock::now(), std::move(messageFmt), std::move(args)});
  result.log = log;
  Cache().Add(log);
  for (const auto& appender : Appenders) {
    Error err = appender->Append(result.log);
    if (!err.ok()) {
      result.failures.push_back(PlainError("Error appending. Appender: %v Error: %v", appender->TypeName(), err));
    }
  }
  return result;
}

// The error carries the message even when appenders failed; without a record it falls back to the
// unformatted template.
Error Logger::errorFrom(const LogResult& r, std::string_view tmpl) {
  if (r.log) return Error::Plain(r.log->Message());
  return Error::Plain(std::string(tmpl));
}

}  // namespace scrivel
