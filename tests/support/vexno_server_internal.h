// Internals of the test server shared by its source files: owned BSON
// buffers, raw-document views and small builders.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexno_test::internal {

// An owned, heap-allocated bson_t (bson_t itself must not be moved).
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~BsonPtr() {
    if (b_) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_ = nullptr;
};
inline BsonPtr NewBson() { return BsonPtr(bson_new()); }

// A view of one BSON document held elsewhere.
struct Raw {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  static Raw Of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size())}; }
  static Raw Of(const bson_t* b) { return {bson_get_data(b), b->len}; }
  std::string Bytes() const { return std::string(reinterpret_cast<const char*>(data), len); }
  bool Iter(bson_iter_t* it) const { return data && bson_iter_init_from_data(it, data, len); }
  // The first element named `key`.
  std::optional<bson_iter_t> Get(std::string_view key) const {
    bson_iter_t it;
    if (!Iter(&it) || !bson_iter_find_w_len(&it, key.data(), int(key.size()))) return std::nullopt;
    return it;
  }
};

inline std::string ToBytes(const bson_t* b) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

inline Raw SubDocument(const bson_iter_t& it) {
  Raw r;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) bson_iter_document(&it, &r.len, &r.data);
  else if (BSON_ITER_HOLDS_ARRAY(&it)) bson_iter_array(&it, &r.len, &r.data);
  return r;
}

// Numbers of any BSON numeric type (and bool) as int64; none for other types.
inline std::optional<int64_t> AsInt(const std::optional<bson_iter_t>& it) {
  if (!it) return std::nullopt;
  switch (bson_iter_type(&*it)) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_BOOL: return bson_iter_as_int64(&*it);
    default: return std::nullopt;
  }
}

inline bool AsBool(const std::optional<bson_iter_t>& it) { return it && bson_iter_as_bool(&*it); }

inline std::optional<std::string> AsString(const std::optional<bson_iter_t>& it) {
  if (!it || !BSON_ITER_HOLDS_UTF8(&*it)) return std::nullopt;
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&*it, &len);
  return std::string(s, len);
}

inline void AppendStr(bson_t* b, std::string_view key, std::string_view v) {
  bson_append_utf8(b, key.data(), int(key.size()), v.data(), int(v.size()));
}

inline void AppendRaw(bson_t* b, std::string_view key, Raw doc) {
  bson_t sub;
  if (bson_init_static(&sub, doc.data, doc.len)) bson_append_document(b, key.data(), int(key.size()), &sub);
}

}  // namespace vexno_test::internal
