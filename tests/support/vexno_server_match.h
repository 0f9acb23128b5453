// Query and update evaluation of the test server: BSON value ordering,
// filter matching and update application over raw BSON bytes.
//
// A Matcher is built once from a filter and is then immutable: const
// methods may be called from several threads at once.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexno_test::internal {

// Orders two BSON values the way the server orders them across types
// (MinKey < null < numbers < strings < objects < arrays < binary < ObjectId
// < bool < date < timestamp < regex < MaxKey). Negative, zero or positive.
int CompareValues(const bson_iter_t& a, const bson_iter_t& b);
// The rank of a BSON type in that order.
int TypeRank(bson_type_t t);

// Bounds on a top-level timestamp field, when a filter is exactly that.
struct TsRange {
  uint64_t lo = 0;
  bool lo_incl = true;
  uint64_t hi = UINT64_MAX;
  bool hi_incl = true;
  bool Contains(uint64_t v) const {
    return (lo_incl ? v >= lo : v > lo) && (hi_incl ? v <= hi : v < hi);
  }
};

class Matcher {
 public:
  // Compiles `filter` (raw BSON). Error text (for a BadValue reply) on an
  // unknown operator or a malformed clause.
  static std::expected<std::shared_ptr<const Matcher>, std::string> Make(const std::string& filter);
  bool Matches(const uint8_t* doc, size_t len) const;
  bool Empty() const;
  // Set when the filter is only comparisons of the top-level "ts" field with
  // timestamps: the caller may test a cached value instead.
  const std::optional<TsRange>& ts_range() const { return ts_range_; }
  // The top-level equality fields of the filter ({a: 1, b: {$eq: 2}}), for
  // building an upserted document, as BSON bytes.
  std::string EqualityFields() const;

  struct Clause;

 private:
  Matcher() = default;
  std::string filter_;
  std::vector<std::shared_ptr<Clause>> clauses_;
  std::optional<TsRange> ts_range_;
};

// Applies an update document (operators $set, $unset, $inc, $setOnInsert on
// top-level fields, or a replacement document) to `doc`. `inserting` applies
// $setOnInsert too. The "_id" of `doc` is kept first. Error text on an
// unsupported operator or an attempt to change "_id".
std::expected<std::string, std::string> ApplyUpdate(const std::string& doc, const std::string& update,
                                                     bool inserting);

// True when the update document is a replacement (no operator keys).
bool IsReplacement(const std::string& update);

}  // namespace vexno_test::internal
