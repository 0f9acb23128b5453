#include "components/slice/oplog_id.h"

#include "scrivel/format.h"

namespace slice {

std::string OplogID::String() const { return scrivel::Sprintf("{ts: %v:%v h: %v}", Time(), Inc(), Hash); }

std::string OplogID::TimeFormat() const { return scrivel::Sprintf("%v:%v", Time(), Inc()); }

std::string OplogID::GoString() const { return scrivel::Sprintf("&slice.OplogID{TS:%v, Hash:%v}", TS, Hash); }

vexno::Document OplogID::Query() const {
  vexno::DocumentBuilder gte;
  // The cast keeps all 64 bits, so a negative TS becomes a large unsigned timestamp.
  gte.AppendTimestamp("$gte", vexno::Timestamp{static_cast<uint64_t>(TS)});
  vexno::DocumentBuilder q;
  q.AppendDocument("ts", gte.Build());
  return q.Build();
}

bool OplogID::Matches(const OplogID& other) const {
  if (TS != other.TS) return false;
  // Hashes 0 and 16383 both shift to 0 and match; 16384 shifts to 1 and does not.
  return (Hash >> 14) == (other.Hash >> 14);
}

vexno::Document OplogID::ToDocument() const {
  vexno::DocumentBuilder b;
  b.AppendTimestamp("ts", vexno::Timestamp{static_cast<uint64_t>(TS)});
  b.AppendInt64("h", Hash);
  return b.Build();
}

OplogID GetOplogID(const vexno::Document& oplog) {
  OplogID id;
  // An absent field leaves the member at its default of 0.
  if (auto ts = oplog.GetLast("ts")) {
    if (ts->type() != vexno::Value::Type::Timestamp) scrivel::Fatal("Expected a BSON timestamp under `ts`.");
    id.TS = static_cast<int64_t>(ts->AsTimestamp().value);
  }
  if (auto h = oplog.GetLast("h")) {
    if (h->type() != vexno::Value::Type::Int64) scrivel::Fatal("Expected a 64-bit integer under `h`.");
    id.Hash = h->AsInt64();
  }
  return id;
}

OplogID GetOplogID(const vexno::Value& oplog) {
  if (oplog.type() != vexno::Value::Type::Document) scrivel::Fatal("Expected bson.M/bson.D as input.");
  return GetOplogID(oplog.AsDocument());
}

}  // namespace slice
