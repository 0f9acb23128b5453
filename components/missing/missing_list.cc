#include "components/missing/missing_list.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace missing {

namespace {

// The byte that one element of the array stands for, or none.
std::optional<uint8_t> byteOf(const nlohmann::json& element) {
  if (element.is_number_unsigned()) {
    uint64_t v = element.get<uint64_t>();
    if (v <= 255) return static_cast<uint8_t>(v);
  } else if (element.is_number_integer()) {
    int64_t v = element.get<int64_t>();
    if (v >= 0 && v <= 255) return static_cast<uint8_t>(v);
  } else if (element.is_number_float()) {
    double v = element.get<double>();
    if (v >= 0 && v <= 255 && std::trunc(v) == v) return static_cast<uint8_t>(v);
  }
  return std::nullopt;
}

// The two-byte stream header: deflate, a window of at most 32 KiB, a check
// value that makes the pair a multiple of 31, and no preset dictionary
// (the list is sent without one). Returns the reader's error text, or "".
std::string checkHeader(const std::vector<uint8_t>& in) {
  if (in.size() < 2) return "unexpected EOF";
  const unsigned cmf = in[0], flg = in[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) return "zlib: invalid header";
  if (flg & 0x20) return "zlib: invalid dictionary";
  return "";
}

// Inflates the whole stream: its bytes, or the reader's error text.
std::expected<std::vector<uint8_t>, std::string> inflateAll(std::vector<uint8_t>& in, size_t maxInflated) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string("zlib: cannot start the reader"));
  std::vector<uint8_t> out;
  std::string err;
  zs.next_in = in.data();
  zs.avail_in = static_cast<uInt>(in.size());
  uint8_t chunk[64 * 1024];
  while (true) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof chunk - zs.avail_out;
    if (out.size() + produced > maxInflated) {
      err = scrivel::Sprintf("inflated list larger than %v bytes", maxInflated);
      break;
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (rc == Z_STREAM_END) break;  // bytes after the stream are ignored
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = "unexpected EOF";
    } else if (rc == Z_MEM_ERROR) {
      err = "zlib: out of memory";
    } else {
      err = zs.msg != nullptr ? std::string("zlib: ") + zs.msg : "zlib: invalid data";
    }
    break;
  }
  inflateEnd(&zs);
  if (!err.empty()) return std::unexpected(err);
  return out;
}

}  // namespace

std::expected<MissingDocsList, scrivel::Error> decodeMissingDocsList(const nlohmann::json& compressedBytes,
                                                                     size_t maxInflated) {
  std::vector<uint8_t> buffer;
  buffer.reserve(compressedBytes.size());
  size_t index = 0;
  for (const auto& element : compressedBytes) {
    std::optional<uint8_t> b = byteOf(element);
    if (!b) {
      return std::unexpected(scrivel::NewStackError("Expected `missingDocs` to hold byte values. Index: %v Received: %v",
                                                    index, element.dump()));
    }
    buffer.push_back(*b);
    ++index;
  }
  if (std::string err = checkHeader(buffer); !err.empty())
    return std::unexpected(scrivel::NewStackError("Error creating zip reader. Err: %v", err));
  auto inflated = inflateAll(buffer, maxInflated);
  if (!inflated) return std::unexpected(scrivel::NewStackError("Error reading all unzipped bytes. Err: %v", inflated.error()));
  auto doc = vexno::Document::FromBytes(*inflated);
  if (!doc) return std::unexpected(scrivel::NewStackError("Error unmarshalling bson. Err: %v", doc.error()));
  MissingDocsList list;
  for (auto& [ns, value] : doc->Elements()) list.insert_or_assign(ns, std::move(value));
  return list;
}

std::string jsonKind(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_boolean()) return "bool";
  if (value->is_number()) return "float64";
  if (value->is_string()) return "string";
  if (value->is_array()) return "[]interface {}";
  return "map[string]interface {}";
}

std::string valueKind(const vexno::Value& value) {
  using T = vexno::Value::Type;
  switch (value.type()) {
    case T::Double: return "float64";
    case T::String: return "string";
    case T::Document: return "bson.M";
    case T::Array: return "[]interface {}";
    case T::Binary: return "[]uint8";
    case T::Undefined: return "bson.Undefined";
    case T::ObjectId: return "bson.ObjectId";
    case T::Bool: return "bool";
    case T::DateTime: return "time.Time";
    case T::Null: return "<nil>";
    case T::Regex: return "bson.RegEx";
    case T::DBPointer: return "bson.DBPointer";
    case T::Code: return "bson.JavaScript";
    case T::Symbol: return "bson.Symbol";
    case T::CodeWScope: return "bson.JavaScript";
    case T::Int32: return "int";
    case T::Int64: return "int64";
    case T::Timestamp: return "bson.Timestamp";
    case T::Decimal128: return "bson.Decimal128";
    case T::MaxKey: return "bson.MaxKey";
    case T::MinKey: return "bson.MinKey";
  }
  return "interface {}";
}

}  // namespace missing
