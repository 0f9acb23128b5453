// OrderedBson: a document as a list of name/value elements in stored order,
// written to JSON with that order kept (the JSON writer of request bodies
// sorts the keys of every other object). Index documents travel in it.
//
// Immutable once built; may be read from any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "components/mothership/json_body.h"
#include "scrivel/error.h"
#include "vexno/bson.h"

namespace initsync {

// Documents nested deeper than this are refused by MarshalJSON, whose
// writing recurses once per level.
inline constexpr int kMaxJsonDepth = 1000;

// One element of an ordered document.
struct DocElem {
  std::string Name;
  vexno::Value Value;
};

class OrderedBson final : public mothership::JsonMarshaler {
 public:
  static constexpr const char* kTypeName = "bson.D";

  OrderedBson() = default;
  explicit OrderedBson(std::vector<DocElem> elems) : elems_(std::move(elems)) {}
  // Every element of `doc`, in stored order. Nested documents (in arrays
  // too) stay documents here and are written as ordered documents as well.
  static OrderedBson FromDocument(const vexno::Document& doc);
  // The BSON document with the same elements in the same order.
  vexno::Document ToDocument() const;

  const std::vector<DocElem>& Elems() const { return elems_; }

  // "{" + for each element its name as a JSON string, ": " and the value's
  // JSON text, elements separated by ", " + "}"; "{}" when empty. Numbers
  // as JSON numbers (64-bit integers as exact digits), strings, booleans,
  // null, arrays, nested documents in stored order; the other BSON kinds as
  // canonical extended JSON objects ({"$oid": ...}, {"$date": ...}, ...).
  // Fails with "Failed to json encode a bson.D value. Err: %v" (a
  // StackError) for a NaN or infinite double, or nesting deeper than
  // kMaxJsonDepth.
  [[nodiscard]] std::expected<std::string, scrivel::Error> MarshalJSON() const override;

  // The elements by name; of repeated names the later one wins.
  std::map<std::string, vexno::Value> Map() const;

 private:
  std::vector<DocElem> elems_;
};

}  // namespace initsync
