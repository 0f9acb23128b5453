// JSON request bodies: a small value tree and its compact writer.
//
// A BodyObject is an unordered document: the writer puts its members in
// ascending byte order of their keys. A value may instead supply its own
// JSON text (JsonMarshaler: an ordered document keeping its stored field
// order); that text must be exactly one valid JSON value and is inserted
// with the blanks between its tokens removed.
//
// Values are plain data; a tree may be read from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "scrivel/error.h"

namespace mothership {

// A value that writes its own JSON text.
class JsonMarshaler {
 public:
  virtual ~JsonMarshaler() = default;
  [[nodiscard]] virtual std::expected<std::string, scrivel::Error> MarshalJSON() const = 0;
};

struct BodyValue;
using BodyObject = std::map<std::string, BodyValue>;
using BodyArray = std::vector<BodyValue>;

struct BodyValue {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, BodyArray, BodyObject,
               std::shared_ptr<const JsonMarshaler>>
      v;

  BodyValue() : v(nullptr) {}
  BodyValue(std::nullptr_t) : v(nullptr) {}
  BodyValue(bool b) : v(b) {}
  BodyValue(int i) : v(int64_t(i)) {}
  BodyValue(int64_t i) : v(i) {}
  BodyValue(double d) : v(d) {}
  BodyValue(const char* s) : v(std::string(s)) {}
  BodyValue(std::string s) : v(std::move(s)) {}
  BodyValue(BodyArray a) : v(std::move(a)) {}
  BodyValue(BodyObject o) : v(std::move(o)) {}
  template <class T>
    requires std::derived_from<T, JsonMarshaler>
  BodyValue(std::shared_ptr<T> m) : v(std::shared_ptr<const JsonMarshaler>(std::move(m))) {}
};

// Writes `bsonObj` as compact JSON followed by one line feed. Fails with
// "Error encoding bson to bytes. Err: %v" (a StackError) when a value has
// no JSON form (a NaN or infinite number) or a JsonMarshaler fails or
// returns text that is not exactly one JSON value.
[[nodiscard]] std::expected<std::string, scrivel::Error> toJson(const BodyObject& bsonObj);

}  // namespace mothership
