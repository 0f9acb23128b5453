// The newest position of a backup source's oplog, read where a sync or a
// fetch starts and ends.
//
// Threads: any thread; each call works on its own copy of the session.
#pragma once

#include <expected>

#include "components/conf/conf.h"
#include "components/slice/oplog_id.h"
#include "scrivel/error.h"
#include "vexno/session.h"

namespace initsync {

// The position of the newest entry of `oplog` (read in reverse natural
// order, one document). Fails with "FindOne failed. Live Servers: %v Err: %v"
// when nothing can be read (an empty oplog included: the not-found error),
// and in the same form when the entry's "ts" is not a timestamp or its "h"
// not a 64-bit integer: a position that cannot be read is an error, never a
// guess and never the end of the process.
[[nodiscard]] std::expected<slice::OplogID, scrivel::Error> OplogTime(const vexno::Collection& oplog);

// The newest position of `source`'s oplog, read on a copy of `session`
// (closed before returning). The source's `Oplog` error passes unchanged;
// otherwise OplogTime's result.
[[nodiscard]] std::expected<slice::OplogIDPtr, scrivel::Error> GetLastOplogTimestamp(const vexno::Session& session,
                                                                       const conf::Oplogger& source);

}  // namespace initsync
