// OplogID: a position in an oplog, named by an entry's timestamp and hash.
//
// Immutable value; safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vexno/bson.h"

namespace slice {

struct OplogID {
  static constexpr const char* kTypeName = "*slice.OplogID";

  int64_t TS = 0;    // seconds in the high 32 bits, increment in the low 32 ("ts")
  int64_t Hash = 0;  // the entry's hash ("h")

  // The seconds: TS shifted right arithmetically by 32 bits.
  int64_t Time() const { return TS >> 32; }
  // The increment: the low 32 bits of TS, never negative.
  int64_t Inc() const { return TS & 0xffffffffLL; }
  // "{ts: <Time>:<Inc> h: <Hash>}"
  std::string String() const;
  // "<Time>:<Inc>", the form used in request URLs.
  std::string TimeFormat() const;
  // "&slice.OplogID{TS:<TS>, Hash:<Hash>}"
  std::string GoString() const;
  // {"ts": {"$gte": Timestamp(TS)}}: this entry and every later one.
  vexno::Document Query() const;
  // TS equal, and hashes equal after an arithmetic right shift by 14 bits.
  bool Matches(const OplogID& other) const;
  // The position document {"ts": Timestamp(TS), "h": int64 Hash}.
  vexno::Document ToDocument() const;

  bool operator==(const OplogID&) const = default;
};
using OplogIDPtr = std::shared_ptr<const OplogID>;

// Builds a position from a document's "ts" (a BSON timestamp) and "h" (a
// 64-bit integer); other elements are ignored, the last of repeated names
// wins, a missing "ts" or "h" gives 0. A "ts" or "h" of another BSON type
// ends the process: a wrong position must never be used.
OplogID GetOplogID(const vexno::Document& oplog);
// As above for a decoded value; a value that is no document ends the
// process with "Expected bson.M/bson.D as input.".
OplogID GetOplogID(const vexno::Value& oplog);

}  // namespace slice
