/*
 * Reads the position of the newest oplog entry: GetLastOplogTimestamp opens the oplog on its own
 * session copy, and OplogTime fetches one entry and checks its field types before GetOplogID
 * converts it. Failures come back as errors.
 */
#include "components/sync/last_oplog.h"

#include <memory>

namespace initsync {

namespace {

// "ts" and "h" as GetOplogID reads them (the last of repeated names), checked
// for their types first: GetOplogID ends the process on a wrong type.
scrivel::Error CheckPositionTypes(const vexno::Document& entry) {
  // An absent `ts` or `h` passes; only a present field of another type is rejected.
  if (auto ts = entry.GetLast("ts"); ts && ts->type() != vexno::Value::Type::Timestamp)
    return scrivel::PlainError("Expected a BSON timestamp under `ts`.");
  if (auto h = entry.GetLast("h"); h && h->type() != vexno::Value::Type::Int64)
    return scrivel::PlainError("Expected a 64-bit integer under `h`.");
  return scrivel::Error();
}

}  // namespace

std::expected<slice::OplogID, scrivel::Error> OplogTime(const vexno::Collection& oplog) {
  vexno::DocumentBuilder sort;
  // Reverse natural order puts the last inserted entry first, so One() needs no scan from the
  // start.
  sort.AppendInt32("$natural", -1);
  auto entry = oplog.Find(vexno::Document()).Sort(sort.Build()).One();
  // A failed query and a mistyped entry share one error path below.
  scrivel::Error err = entry ? CheckPositionTypes(*entry) : entry.error();
  if (!err.ok()) {
    return std::unexpected(
        scrivel::NewStackError("FindOne failed. Live Servers: %v Err: %v", oplog.session().LiveServers(), err));
  }
  return slice::GetOplogID(*entry);
}

std::expected<slice::OplogIDPtr, scrivel::Error> GetLastOplogTimestamp(const vexno::Session& session,
                                                                       const conf::Oplogger& source) {
  vexno::Session copy = session.Copy();
  // Closes the copy on every return, including early ones from ASSIGN_OR_RETURN; declared after
  // `copy`, so it runs while that is still alive.
  struct Closer {
    vexno::Session& s;
    ~Closer() { s.Close(); }
  } closer{copy};
  ASSIGN_OR_RETURN(vexno::Collection oplog, source.Oplog(copy));
  ASSIGN_OR_RETURN(slice::OplogID last, OplogTime(oplog));
  return std::make_shared<const slice::OplogID>(last);
}

}  // namespace initsync
