// BSON values of the Vexno database: timestamps, object ids, and immutable
// shared documents that keep their field order.
//
// A Document is a reference to one immutable BSON buffer; copies share the
// buffer, so passing a Document costs a reference count. Documents, Values,
// Timestamps and ObjectIds are immutable and may be read from any thread.
// A DocumentBuilder is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/error.h"

namespace vexno {

// A BSON timestamp: seconds in the high 32 bits, increment in the low 32.
struct Timestamp {
  uint64_t value = 0;
  static Timestamp From(uint32_t t, uint32_t i) { return {(uint64_t(t) << 32) | i}; }
  uint32_t T() const { return uint32_t(value >> 32); }
  uint32_t I() const { return uint32_t(value); }
  bool operator==(const Timestamp&) const = default;
};

// A 12-byte object id.
class ObjectId {
 public:
  static constexpr const char* kTypeName = "bson.ObjectId";
  ObjectId() : bytes_{} {}
  explicit ObjectId(const std::array<uint8_t, 12>& b) : bytes_(b) {}
  // A new, process-unique id.
  static ObjectId New();
  // Decodes 24 hexadecimal digits (either case); none when not IsObjectIdHex.
  static std::optional<ObjectId> FromHex(std::string_view hex);

  const std::array<uint8_t, 12>& bytes() const { return bytes_; }
  // The 24 lower-case hexadecimal digits.
  std::string Hex() const;
  // The printed form: ObjectIdHex("<24 lower-case hex digits>").
  std::string String() const;
  bool operator==(const ObjectId&) const = default;

 private:
  std::array<uint8_t, 12> bytes_;
};

// True for exactly 24 characters, all hexadecimal digits (either case).
bool IsObjectIdHex(std::string_view s);

class Value;

// The deepest nesting of documents, arrays and code scopes that FromBytes
// accepts; the document itself is level 1. Far beyond what a stored
// document or a missing-document list holds, and small enough that the
// driver's recursive validation and printing stay far from the end of any
// thread's stack, also in sanitizer builds.
inline constexpr int kMaxDocumentDepth = 200;

// An ordered BSON document over a shared immutable buffer.
class Document {
 public:
  static constexpr const char* kTypeName = "bson.D";
  // The empty document {}.
  Document();
  // Copies `bytes`, which must be one well-formed BSON document nested at
  // most kMaxDocumentDepth levels deep. Fails with "invalid BSON document"
  // (malformed), "invalid BSON document at offset %v" (refused by the
  // driver's validation) or "invalid BSON document: nested deeper than 200
  // levels"; the depth is checked without recursion before anything
  // recursive reads the bytes.
  [[nodiscard]] static std::expected<Document, scrivel::Error> FromBytes(std::span<const uint8_t> bytes);
  // Copies bytes already known to be one BSON document (from the driver).
  static Document CopyTrusted(const uint8_t* data, size_t len);
  // A document over `len` bytes at `data`, inside a buffer that `owner`
  // keeps alive; nothing is copied. REQUIRES: the bytes are one BSON
  // document and never change while any document refers to them.
  static Document Alias(std::shared_ptr<const uint8_t[]> owner, const uint8_t* data, size_t len) {
    return Document(std::shared_ptr<const uint8_t[]>(std::move(owner), data), len);
  }
  // Parses relaxed/canonical extended JSON into a document (tests, tools).
  [[nodiscard]] static std::expected<Document, scrivel::Error> FromJson(std::string_view json);

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  bool empty() const { return size_ <= 5; }

  // The value of the first element named `key`; none when absent.
  std::optional<Value> Get(std::string_view key) const;
  // The value of the last element named `key` (scans every element but
  // decodes only the matches); none when absent.
  std::optional<Value> GetLast(std::string_view key) const;
  // Every element, in stored order.
  std::vector<std::pair<std::string, Value>> Elements() const;
  // Keys in stored order.
  std::vector<std::string> Keys() const;
  // Calls fn(key, value) for every element in stored order, decoding one
  // element at a time (so a long array costs one decoded value, not all of
  // them); stops early when fn returns false.
  void ForEach(const std::function<bool(std::string_view key, const Value& value)>& fn) const;

  // Canonical extended JSON (for logs and tests).
  std::string ToJson() const;
  // Relaxed extended JSON.
  std::string ToRelaxedJson() const;
  std::string String() const { return ToRelaxedJson(); }

  bool operator==(const Document& o) const;

 private:
  Document(std::shared_ptr<const uint8_t[]> data, size_t size) : data_(std::move(data)), size_(size) {}
  std::shared_ptr<const uint8_t[]> data_;
  size_t size_;
  friend class DocumentBuilder;
  friend class Value;
};

// A decoded BSON value that keeps its BSON type.
class Value {
 public:
  enum class Type : uint8_t {
    Double = 0x01, String = 0x02, Document = 0x03, Array = 0x04, Binary = 0x05, Undefined = 0x06,
    ObjectId = 0x07, Bool = 0x08, DateTime = 0x09, Null = 0x0A, Regex = 0x0B, DBPointer = 0x0C,
    Code = 0x0D, Symbol = 0x0E, CodeWScope = 0x0F, Int32 = 0x10, Timestamp = 0x11, Int64 = 0x12,
    Decimal128 = 0x13, MaxKey = 0x7F, MinKey = 0xFF
  };
  static constexpr const char* kTypeName = "interface {}";

  Value() : type_(Type::Null) {}
  static Value Null() { return Value(); }
  static Value Double(double d) { Value v(Type::Double); v.d_ = d; return v; }
  static Value String(std::string s) { Value v(Type::String); v.s_ = std::move(s); return v; }
  static Value Bool(bool b) { Value v(Type::Bool); v.i_ = b; return v; }
  static Value Int32(int32_t i) { Value v(Type::Int32); v.i_ = i; return v; }
  static Value Int64(int64_t i) { Value v(Type::Int64); v.i_ = i; return v; }
  static Value DateTime(int64_t ms) { Value v(Type::DateTime); v.i_ = ms; return v; }
  static Value TimestampV(vexno::Timestamp t) { Value v(Type::Timestamp); v.i_ = int64_t(t.value); return v; }
  static Value Oid(const vexno::ObjectId& o) { Value v(Type::ObjectId); v.oid_ = o; return v; }
  static Value Doc(const vexno::Document& d) { Value v(Type::Document); v.doc_ = d; return v; }
  // An array, stored as a document with keys "0", "1", ...
  static Value Array(const vexno::Document& d) { Value v(Type::Array); v.doc_ = d; return v; }
  static Value ArrayOf(const std::vector<Value>& items);
  // Any other type, kept as its raw element bytes (type byte excluded).
  static Value Raw(Type t, std::string bytes) { Value v(t); v.s_ = std::move(bytes); return v; }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  double AsDouble() const { return d_; }
  const std::string& AsString() const { return s_; }
  bool AsBool() const { return i_ != 0; }
  int32_t AsInt32() const { return int32_t(i_); }
  int64_t AsInt64() const { return i_; }
  vexno::Timestamp AsTimestamp() const { return {uint64_t(i_)}; }
  const vexno::ObjectId& AsObjectId() const { return oid_; }
  // For Document and Array.
  const vexno::Document& AsDocument() const { return doc_; }
  // For Array: the elements in order.
  std::vector<Value> AsArray() const;
  // Raw bytes of a value of another type.
  const std::string& RawBytes() const { return s_; }

  // Relaxed extended JSON of the value.
  std::string String() const;
  bool operator==(const Value& o) const;

 private:
  explicit Value(Type t) : type_(t) {}
  Type type_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  vexno::ObjectId oid_;
  vexno::Document doc_;
};

// Builds one document, field by field, in order.
class DocumentBuilder {
 public:
  DocumentBuilder();
  ~DocumentBuilder();
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  DocumentBuilder& Append(std::string_view key, const Value& v);
  DocumentBuilder& AppendTimestamp(std::string_view key, Timestamp t) { return Append(key, Value::TimestampV(t)); }
  DocumentBuilder& AppendInt64(std::string_view key, int64_t i) { return Append(key, Value::Int64(i)); }
  DocumentBuilder& AppendInt32(std::string_view key, int32_t i) { return Append(key, Value::Int32(i)); }
  DocumentBuilder& AppendString(std::string_view key, std::string_view s) { return Append(key, Value::String(std::string(s))); }
  DocumentBuilder& AppendBool(std::string_view key, bool b) { return Append(key, Value::Bool(b)); }
  DocumentBuilder& AppendDocument(std::string_view key, const Document& d) { return Append(key, Value::Doc(d)); }
  // Finishes the document. REQUIRES: called once.
  Document Build();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexno
