/*
 * Turns the compressed list from the backup server into a map from namespace to ids, and names
 * value kinds for error messages. decodeMissingDocsList checks the stream header, inflates the
 * stream under a size limit and parses the result as one BSON document, with an error text of its
 * own for each step. The values are not checked here: one that is no array is kept, and the fetch
 * refuses it later.
 */
#include "components/missing/missing_list.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace missing {

namespace {

// The two-byte stream header: deflate, a window of at most 32 KiB, a check
// value that makes the pair a multiple of 31, and no preset dictionary
// (the list is sent without one). Returns the reader's error text, or "".
std::string checkHeader(std::span<const uint8_t> in) {
  if (in.size() < 2) return "unexpected EOF";
  const unsigned cmf = in[0], flg = in[1];
  // For the bytes 0x78 0x9c the low four bits are 8, the high four are 7, and 120 * 256 + 156 =
  // 30876 = 31 * 996, so the pair passes. 0x78 0x20 passes here too, but has the dictionary bit
  // set and fails the next test.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) return "zlib: invalid header";
  if (flg & 0x20) return "zlib: invalid dictionary";
  return "";
}

// Inflates the whole stream: its bytes, or the reader's error text.
std::expected<std::vector<uint8_t>, std::string> inflateAll(std::span<const uint8_t> in, size_t maxInflated) {
  // Zeroed, so zlib uses its default allocators.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string("zlib: cannot start the reader"));
  std::vector<uint8_t> out;
  std::string err;
  zs.next_in = const_cast<uint8_t*>(in.data());  // zlib only reads its input
  zs.avail_in = static_cast<uInt>(in.size());
  uint8_t chunk[64 * 1024];
  while (true) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof chunk - zs.avail_out;
    // Tested before the chunk is appended, so out never grows past the limit; a list of exactly
    // maxInflated bytes is accepted.
    if (out.size() + produced > maxInflated) {
      err = scrivel::Sprintf("inflated list larger than %v bytes", maxInflated);
      break;
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (rc == Z_STREAM_END) break;  // bytes after the stream are ignored
    if (rc == Z_OK) continue;
    // A cut-off stream uses up its input with Z_OK first; the next call can make no progress and
    // returns Z_BUF_ERROR, which is how the early end shows.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = "unexpected EOF";
    } else if (rc == Z_MEM_ERROR) {
      err = "zlib: out of memory";
    } else {
      err = zs.msg != nullptr ? std::string("zlib: ") + zs.msg : "zlib: invalid data";
    }
    break;
  }
  // Each way out of the loop is a break, so zlib's state is freed on success and on failure.
  inflateEnd(&zs);
  if (!err.empty()) return std::unexpected(err);
  return out;
}

}  // namespace

std::expected<MissingDocsList, scrivel::Error> decodeMissingDocsList(std::span<const uint8_t> compressedBytes,
                                                                     size_t maxInflated) {
  if (std::string err = checkHeader(compressedBytes); !err.empty())
    return std::unexpected(scrivel::NewStackError("Error creating zip reader. Err: %v", err));
  auto inflated = inflateAll(compressedBytes, maxInflated);
  if (!inflated) return std::unexpected(scrivel::NewStackError("Error reading all unzipped bytes. Err: %v", inflated.error()));
  auto doc = vexno::Document::FromBytes(*inflated);
  if (!doc) return std::unexpected(scrivel::NewStackError("Error unmarshalling bson. Err: %v", doc.error()));
  MissingDocsList list;
  // If a namespace occurs twice, the later value replaces the earlier one.
  for (auto& [ns, value] : doc->Elements()) list.insert_or_assign(ns, std::move(value));
  return list;
}

std::string jsonKind(const nlohmann::json* value) {
  // An absent key and an explicit null read the same in the message.
  if (value == nullptr || value->is_null()) return "<nil>";
  if (value->is_boolean()) return "bool";
  // Integers are named float64 as well, since JSON has a single number type.
  if (value->is_number()) return "float64";
  if (value->is_string()) return "string";
  if (value->is_array()) return "[]interface {}";
  return "map[string]interface {}";
}

std::string valueKind(const vexno::Value& value) {
  using T = vexno::Value::Type;
  // There is no default case, so a compiler that checks enum switches can point out a type added
  // later. Code with and without scope share one name.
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
