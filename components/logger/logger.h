// The logger every component uses, and the form in which a record is
// shipped to the backup server.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "scrivel/logger.h"

namespace logger {

// A logger with `loggerPrefix` whose appenders are, in this order: records
// of level debug and above to standard error (the line format), then
// records of level info and above to `mothershipAppender` (log shipping).
// So a record is on standard error before its shipping request starts.
scrivel::Logger DefaultLogger(std::string loggerPrefix, scrivel::AppenderPtr mothershipAppender);

// The body of a log-shipping request:
// "timestamp=%d&level=%v&thread=%v:%d&logger=%v&message=%v&throwable=%v"
// with the record's time in whole seconds times 1000, its level name, its
// file and line, and the form-escaped prefix, first line of the message and
// rest of the message after its first line feed (both trimmed of Unicode
// white space).
std::string ShippingForm(const scrivel::Log& log);

// `s` without leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);

}  // namespace logger
