// The missing-document list: after a sync, the backup server names the
// documents of that sync that the agent is to read again, by namespace and
// "_id", and sends that list with its reply to the fetch registration.
//
// On the wire the list is a JSON array of numbers, one byte each, holding
// one zlib stream (a two-byte header, deflate data, an Adler-32 checksum)
// whose inflated bytes are one BSON document: each field name is a
// namespace ("<database>.<collection>"), each value an array of the ids to
// read from it, in the order in which they are to be read.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scrivel/error.h"
#include "vexno/bson.h"

namespace missing {

// The decoded list: namespace -> the value the server gave for it
// (expected to be an array of ids). The order of the namespaces carries no
// meaning; of two fields with the same name the later one is kept. Ids keep
// their BSON type, and embedded documents their field order.
using MissingDocsList = std::map<std::string, vexno::Value>;

// The inflated list is one BSON document, and no document is larger than
// this: inflation stops with an error once it passes this size.
inline constexpr size_t kMaxInflatedList = 16 * 1024 * 1024;

// Decodes the bytes of the "missingDocs" array of the registration reply
// (the reply's reader has checked that every element is a byte value). As
// stack-carrying errors:
//   "Error creating zip reader. Err: %v"     no valid zlib header
//   "Error reading all unzipped bytes. Err: %v"  corrupt or truncated data,
//       a wrong checksum, or more than maxInflated bytes
//   "Error unmarshalling bson. Err: %v"      not exactly one BSON document,
//       or one nested deeper than vexno::kMaxDocumentDepth levels
// Bytes after the end of the zlib stream are ignored.
[[nodiscard]] std::expected<MissingDocsList, scrivel::Error> decodeMissingDocsList(
    std::span<const uint8_t> compressedBytes, size_t maxInflated = kMaxInflatedList);

// The kind of a JSON value as errors name it ("%T"): "<nil>" for an absent
// (nullptr) or null value, then "bool", "float64", "string",
// "[]interface {}", "map[string]interface {}".
std::string jsonKind(const nlohmann::json* value);

// The kind of a decoded list value as errors name it ("%T"), e.g.
// "[]interface {}" for an array, "string", "int", "int64", "float64",
// "bson.M" for an embedded document, "bson.ObjectId", "<nil>" for null.
std::string valueKind(const vexno::Value& value);

}  // namespace missing
