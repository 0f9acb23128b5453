/*
 * Converts between raw BSON bytes and typed values, using libbson for parsing, validation and
 * printing. Outside bytes enter through Document::FromBytes, which checks size, structure and
 * depth before copying them; the lookup methods then walk that buffer and decode elements on
 * demand. Decode and AppendValue are counterparts: one turns an element into a Value, the other
 * writes a Value back through DocumentBuilder. Types without a decoded form travel as raw bytes in
 * both directions. Decoding relies on earlier checks, so unverified bytes must not reach
 * CopyTrusted.
 */
#include "vexno/bson.h"

#include <bson/bson.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace vexno {

namespace {

// The buffer is left uninitialised on allocation because memcpy fills all of it at once. Returning
// it as const keeps later holders from changing shared bytes.
std::shared_ptr<const uint8_t[]> CopyBytes(const uint8_t* data, size_t len) {
  auto buf = std::make_shared_for_overwrite<uint8_t[]>(len);
  std::memcpy(buf.get(), data, len);
  return buf;
}

const uint8_t kEmptyDoc[5] = {5, 0, 0, 0, 0};

// What an iterative walk over a document's raw bytes found: whether every
// element at every depth can be iterated to its end, and how deep the
// document nests. The driver's validation lets some malformed nested values
// through (an unknown element type inside an array), and decoding or
// re-encoding those later would read outside their bytes; and the driver's
// validation and printing recurse once per level, so a document nested
// without bound would overflow the thread's stack there. The walk keeps its
// own stack, and the iterator checks every length against the bytes that
// hold it before the walk steps into a nested document.
enum class Shape { kReadable, kUnreadable, kTooDeep };

struct alignas(128) SavedIter {  // the driver's iterators must be 128-byte aligned
  bson_iter_t it;
};

// Starts `child` on the nested document at `it` (a document, an array, or
// the scope of code with scope); false when it is no document at all.
bool Recurse(const bson_iter_t& it, bson_iter_t* child) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOCUMENT: bson_iter_document(&it, &len, &data); break;
    case BSON_TYPE_ARRAY: bson_iter_array(&it, &len, &data); break;
    // The code text is skipped with a null length pointer; only the scope is a nested document.
    case BSON_TYPE_CODEWSCOPE: bson_iter_codewscope(&it, nullptr, &len, &data); break;
    default: return false;
  }
  bson_t sub;  // checks the length and the closing zero byte
  return data != nullptr && bson_init_static(&sub, data, len) && bson_iter_init_from_data(child, data, len);
}

// Depth-first walk with an explicit stack. For {a: {b: 1}} it saves the outer iterator at a, reads
// b, reaches the inner end, restores the outer one, reaches its end with no parents left and
// returns kReadable.
Shape Walk(const uint8_t* data, size_t len) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return Shape::kUnreadable;
  std::vector<SavedIter> parents;  // the documents that enclose `it`
  while (true) {
    if (!bson_iter_next(&it)) {
      // bson_iter_next returns false both at the end and on corrupt data; a nonzero err_off marks
      // the second case.
      if (it.err_off != 0) return Shape::kUnreadable;
      if (parents.empty()) return Shape::kReadable;
      // The restored iterator still stands on the nested element just finished, so the next
      // bson_iter_next moves past it.
      it = parents.back().it;
      parents.pop_back();
      continue;
    }
    const bson_type_t t = bson_iter_type(&it);
    // Depth is tested before stepping in. With a limit of 200, 198 saved parents put the child at
    // level 200, which passes; 199 put it at 201, which is too deep.
    if (t == BSON_TYPE_DOCUMENT || t == BSON_TYPE_ARRAY || t == BSON_TYPE_CODEWSCOPE) {
      // The document at `it` is at depth parents.size() + 1; its child one deeper.
      if (parents.size() + 2 > size_t(kMaxDocumentDepth)) return Shape::kTooDeep;
      bson_iter_t child;
      if (!Recurse(it, &child)) return Shape::kUnreadable;
      // Saved by value before `it` is overwritten with the child.
      parents.push_back(SavedIter{it});
      it = child;
    }
  }
}

// `it0` must stand on an element of checked bytes, since lengths are taken as they are. Everything
// is copied out, so the Value doesn't depend on the source buffer.
Value Decode(const bson_iter_t& it0) {
  bson_iter_t it = it0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: return Value::Double(bson_iter_double(&it));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      // Built from the stored length, so a string with zero bytes inside is kept whole.
      return Value::String(std::string(s, len));
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      if (bson_iter_type(&it) == BSON_TYPE_DOCUMENT)
        bson_iter_document(&it, &len, &data);
      else
        bson_iter_array(&it, &len, &data);
      // A nested document gets its own buffer, so it can outlive the parent, at the cost of a copy
      // for each level decoded.
      Document d = Document::CopyTrusted(data, len);
      return bson_iter_type(&it) == BSON_TYPE_DOCUMENT ? Value::Doc(d) : Value::Array(d);
    }
    case BSON_TYPE_OID: {
      std::array<uint8_t, 12> b;
      std::memcpy(b.data(), bson_iter_oid(&it)->bytes, 12);
      return Value::Oid(ObjectId(b));
    }
    case BSON_TYPE_BOOL: return Value::Bool(bson_iter_bool(&it));
    case BSON_TYPE_DATE_TIME: return Value::DateTime(bson_iter_date_time(&it));
    case BSON_TYPE_NULL: return Value::Null();
    case BSON_TYPE_INT32: return Value::Int32(bson_iter_int32(&it));
    case BSON_TYPE_INT64: return Value::Int64(bson_iter_int64(&it));
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      return Value::TimestampV(Timestamp::From(t, i));
    }
    default: {
      // Keep the element's value bytes as they stand in the buffer.
      uint32_t off = it.d1;
      // The value runs from d1 to the start of the next element. A binary of 3 data bytes is kept
      // as 8: a 4-byte length, the subtype and the data.
      uint32_t next = it.next_off;
      std::string bytes(reinterpret_cast<const char*>(it.raw) + off, next - off);
      return Value::Raw(static_cast<Value::Type>(bson_iter_type(&it)), std::move(bytes));
    }
  }
}

// Lengths are passed for the key and for strings, so the key view needs no closing zero.
void AppendValue(bson_t* b, std::string_view key, const Value& v) {
  const char* k = key.data();
  int kl = static_cast<int>(key.size());
  switch (v.type()) {
    case Value::Type::Double: bson_append_double(b, k, kl, v.AsDouble()); break;
    case Value::Type::String:
      bson_append_utf8(b, k, kl, v.AsString().data(), static_cast<int>(v.AsString().size()));
      break;
    case Value::Type::Document:
    case Value::Type::Array: {
      bson_t sub;
      const Document& d = v.AsDocument();
      // `sub` only borrows the bytes held by v; the append copies them into b.
      bson_init_static(&sub, d.data(), d.size());
      if (v.type() == Value::Type::Document)
        bson_append_document(b, k, kl, &sub);
      else
        bson_append_array(b, k, kl, &sub);
      break;
    }
    case Value::Type::ObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.AsObjectId().bytes().data(), 12);
      bson_append_oid(b, k, kl, &oid);
      break;
    }
    case Value::Type::Bool: bson_append_bool(b, k, kl, v.AsBool()); break;
    case Value::Type::DateTime: bson_append_date_time(b, k, kl, v.AsInt64()); break;
    case Value::Type::Null: bson_append_null(b, k, kl); break;
    case Value::Type::Int32: bson_append_int32(b, k, kl, v.AsInt32()); break;
    case Value::Type::Int64: bson_append_int64(b, k, kl, v.AsInt64()); break;
    case Value::Type::Timestamp:
      bson_append_timestamp(b, k, kl, v.AsTimestamp().T(), v.AsTimestamp().I());
      break;
    default: {
      // Re-emit a raw element: build {key: <raw>} by hand and concatenate.
      std::string el;
      el.push_back(static_cast<char>(v.type()));
      el.append(key);
      el.push_back('\0');
      el.append(v.RawBytes());
      // The length counts itself and the closing zero. For key "k" and 8 raw bytes, el is 1 + 1 +
      // 1 + 8 = 11, so total is 4 + 11 + 1 = 16.
      int32_t total = static_cast<int32_t>(4 + el.size() + 1);
      std::string doc(reinterpret_cast<const char*>(&total), 4);
      doc += el;
      doc.push_back('\0');
      bson_t one;
      bson_init_static(&one, reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
      // bson_concat copies the element into b, so `one` and the local string behind it may go away
      // afterwards.
      bson_concat(b, &one);
    }
  }
}

// Falls back to "{}" when the bytes can't be read or printed, so callers get no error signal.
std::string ToJsonImpl(const Document& d, bool canonical) {
  bson_t b;
  if (!bson_init_static(&b, d.data(), d.size())) return "{}";
  size_t len = 0;
  char* s = canonical ? bson_as_canonical_extended_json(&b, &len) : bson_as_relaxed_extended_json(&b, &len);
  if (!s) return "{}";
  std::string out(s, len);
  // The text was allocated by libbson and has to go back through bson_free, after the copy.
  bson_free(s);
  return out;
}

}  // namespace

ObjectId ObjectId::New() {
  bson_oid_t oid;
  // A null context selects libbson's shared default one.
  bson_oid_init(&oid, nullptr);
  std::array<uint8_t, 12> b;
  std::memcpy(b.data(), oid.bytes, 12);
  return ObjectId(b);
}

// The cast matters: isxdigit is undefined for negative values, which a plain char above 127 can
// be.
bool IsObjectIdHex(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (!IsObjectIdHex(hex)) return std::nullopt;
  std::array<uint8_t, 12> b;
  // Depends on the IsObjectIdHex check above: whatever is neither a digit nor a-f is taken as A-F.
  auto nib = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  // The first digit of each pair is the high half: "4f" gives 4 << 4 | 15 = 79.
  for (size_t i = 0; i < 12; ++i) b[i] = uint8_t(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return ObjectId(b);
}

std::string ObjectId::Hex() const {
  static const char* kHex = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 15];
  }
  return out;
}

std::string ObjectId::String() const { return "ObjectIdHex(\"" + Hex() + "\")"; }

// The aliasing constructor with an empty owner points at the static array, so an empty document
// needs no allocation and there is nothing to free.
Document::Document() : data_(std::shared_ptr<const uint8_t[]>(std::shared_ptr<const uint8_t[]>(), kEmptyDoc)), size_(5) {}

Document Document::CopyTrusted(const uint8_t* data, size_t len) { return Document(CopyBytes(data, len), len); }

// Nothing is copied until all checks pass, and the result has its own buffer, so the caller may
// reuse `bytes` afterwards.
std::expected<Document, scrivel::Error> Document::FromBytes(std::span<const uint8_t> bytes) {
  bson_t b;
  // The driver's codec aborts on a null buffer: fewer bytes than the
  // smallest document are refused here.
  if (bytes.size() < 5 || !bson_init_static(&b, bytes.data(), bytes.size()) || b.len != bytes.size())
    return std::unexpected(scrivel::Error::Plain("invalid BSON document"));
  // The walk comes first: the driver's validation recurses once per level.
  switch (Walk(bytes.data(), bytes.size())) {
    case Shape::kReadable: break;
    case Shape::kUnreadable: return std::unexpected(scrivel::Error::Plain("invalid BSON document"));
    case Shape::kTooDeep:
      return std::unexpected(scrivel::Error::Plain(
          scrivel::Sprintf("invalid BSON document: nested deeper than %v levels", kMaxDocumentDepth)));
  }
  // Receives the position where validation stopped, for the message. BSON_VALIDATE_NONE asks for
  // structure only, not for UTF-8 or key-name checks.
  size_t off = 0;
  if (!bson_validate(&b, BSON_VALIDATE_NONE, &off))
    return std::unexpected(scrivel::Error::Plain(scrivel::Sprintf("invalid BSON document at offset %v", off)));
  return CopyTrusted(bytes.data(), bytes.size());
}

std::expected<Document, scrivel::Error> Document::FromJson(std::string_view json) {
  bson_error_t err;
  bson_t b;
  if (!bson_init_from_json(&b, json.data(), static_cast<ssize_t>(json.size()), &err))
    return std::unexpected(scrivel::Error::Plain(err.message));
  // The bytes are copied before bson_destroy releases them.
  Document d = CopyTrusted(bson_get_data(&b), b.len);
  bson_destroy(&b);
  return d;
}

// Lengths are compared before bytes, so "ab" doesn't match "abc" and the key needs no closing
// zero. With duplicate keys the first wins: {a: 1, a: 2} gives 1 here and 2 from GetLast.
std::optional<Value> Document::Get(std::string_view key) const {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data(), size())) return std::nullopt;
  while (bson_iter_next(&it)) {
    if (bson_iter_key_len(&it) == key.size() && std::memcmp(bson_iter_key(&it), key.data(), key.size()) == 0)
      return Decode(it);
  }
  return std::nullopt;
}

std::optional<Value> Document::GetLast(std::string_view key) const {
  bson_iter_t it, found;
  bool any = false;
  if (!bson_iter_init_from_data(&it, data(), size())) return std::nullopt;
  while (bson_iter_next(&it)) {
    if (bson_iter_key_len(&it) == key.size() && std::memcmp(bson_iter_key(&it), key.data(), key.size()) == 0) {
      // Copying the iterator remembers the position while `it` moves on; decoding waits until the
      // last match is known.
      found = it;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return Decode(found);
}

std::vector<std::pair<std::string, Value>> Document::Elements() const {
  std::vector<std::pair<std::string, Value>> out;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data(), size())) return out;
  while (bson_iter_next(&it)) out.emplace_back(std::string(bson_iter_key(&it), bson_iter_key_len(&it)), Decode(it));
  return out;
}

// The key view points into this document's buffer and the value is a temporary, so fn must copy
// what it wants to keep.
void Document::ForEach(const std::function<bool(std::string_view key, const Value& value)>& fn) const {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data(), size())) return;
  while (bson_iter_next(&it)) {
    if (!fn(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), Decode(it))) return;
  }
}

std::vector<std::string> Document::Keys() const {
  std::vector<std::string> out;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data(), size())) return out;
  while (bson_iter_next(&it)) out.emplace_back(bson_iter_key(&it), bson_iter_key_len(&it));
  return out;
}

std::string Document::ToJson() const { return ToJsonImpl(*this, true); }
std::string Document::ToRelaxedJson() const { return ToJsonImpl(*this, false); }

// Compares bytes, so field order and number types count: {a: 1, b: 2} differs from {b: 2, a: 1},
// and an Int32 1 from an Int64 1.
bool Document::operator==(const Document& o) const {
  return size_ == o.size_ && std::memcmp(data(), o.data(), size_) == 0;
}

Value Value::ArrayOf(const std::vector<Value>& items) {
  DocumentBuilder b;
  for (size_t i = 0; i < items.size(); ++i) b.Append(std::to_string(i), items[i]);
  return Array(b.Build());
}

// Drops the keys and keeps stored order. A Value that holds no document has an empty doc_, so the
// result is then empty.
std::vector<Value> Value::AsArray() const {
  std::vector<Value> out;
  for (auto& [k, v] : doc_.Elements()) out.push_back(std::move(v));
  return out;
}

// Wraps the value in a one-field document, prints that and cuts the wrapper off. The first colon
// is the one after "v", so colons inside the value do no harm.
std::string Value::String() const {
  DocumentBuilder b;
  b.Append("v", *this);
  std::string j = b.Build().ToRelaxedJson();
  // {"v" : X } -> X
  auto colon = j.find(':');
  if (colon == std::string::npos || j.size() < 3) return j;
  // Leaves out the closing brace: in { "v" : 5 }, 11 characters with the colon at 6, it takes 3
  // characters from 7, and trimming leaves 5.
  std::string inner = j.substr(colon + 1, j.size() - colon - 2);
  while (!inner.empty() && inner.front() == ' ') inner.erase(0, 1);
  while (!inner.empty() && inner.back() == ' ') inner.pop_back();
  return inner;
}

// Doubles compare as numbers here, so NaN differs from itself and 0.0 equals -0.0, while doubles
// inside documents compare by their bytes.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Double: return d_ == o.d_;
    case Type::Document:
    case Type::Array: return doc_ == o.doc_;
    case Type::ObjectId: return oid_ == o.oid_;
    // Covers the integer-backed, string and raw types together; the field a type doesn't use keeps
    // its default and compares equal.
    default: return i_ == o.i_ && s_ == o.s_;
  }
}

// Keeps bson_t out of the header, so users of the builder don't need the libbson headers.
struct DocumentBuilder::Impl {
  bson_t b = BSON_INITIALIZER;
};

DocumentBuilder::DocumentBuilder() : impl_(std::make_unique<Impl>()) {}
DocumentBuilder::~DocumentBuilder() { bson_destroy(&impl_->b); }

DocumentBuilder& DocumentBuilder::Append(std::string_view key, const Value& v) {
  AppendValue(&impl_->b, key, v);
  return *this;
}

// Copies the bytes out; the builder still owns its bson_t, which the destructor releases.
Document DocumentBuilder::Build() { return Document::CopyTrusted(bson_get_data(&impl_->b), impl_->b.len); }

}  // namespace vexno
