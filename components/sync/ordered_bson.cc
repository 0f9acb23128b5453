/*
 * Writes a BSON document as JSON text in its stored field order, appending to one output string.
 * MarshalJSON enters at depth 1; WriteElems writes one document and hands each value to
 * WriteValue, which goes back to WriteElems for a nested document and to itself for array items.
 * Kinds without a plain JSON form go through WriteExtended. The writers return an empty string for
 * success or the text of a failure, which passes up unchanged until MarshalJSON wraps it and drops
 * the partial output.
 */
#include "components/sync/ordered_bson.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace initsync {

namespace {

using Type = vexno::Value::Type;

// Invalid UTF-8 is replaced by U+FFFD instead of throwing; other non-ASCII text is kept unescaped.
std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends the JSON text of `v`; returns the failure's text, or "".
std::string WriteValue(const vexno::Value& v, int depth, std::string& out);

std::string WriteElems(const std::vector<DocElem>& elems, int depth, std::string& out) {
  // Checked before going deeper, which bounds the recursion. The outermost document is depth 1, so
  // 1000 levels pass and the 1001st fails.
  if (depth > kMaxJsonDepth) return "documents nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  out.push_back('{');
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out += ", ";
    out += Quote(elems[i].Name);
    out += ": ";
    if (auto err = WriteValue(elems[i].Value, depth, out); !err.empty()) return err;
  }
  out.push_back('}');
  return "";
}

std::string WriteDouble(double d, std::string& out) {
  if (!std::isfinite(d)) return std::string("unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
  char buf[64];
  // 1.0 comes out as 1 and 1e300 as 1e+300. The shortest form of a double needs far fewer than 64
  // characters, so the buffer is large enough.
  auto res = std::to_chars(buf, buf + sizeof buf, d);  // shortest text that reads back as `d`
  out.append(buf, res.ptr);
  return "";
}

// Canonical extended JSON of a value of a kind that JSON has no form for.
std::string WriteExtended(const vexno::Value& v, std::string& out) {
  vexno::DocumentBuilder b;
  b.Append("v", v);
  std::string text = b.Build().ToJson();  // { "v" : <value> }
  // Parsed without exceptions, so bad text becomes a returned failure. Dumping the parsed value
  // sorts its keys: a timestamp is written with "i" before "t".
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("v")) return "no JSON form for BSON type " + std::to_string(int(v.type()));
  out += parsed["v"].dump();
  return "";
}

std::string WriteValue(const vexno::Value& v, int depth, std::string& out) {
  switch (v.type()) {
    case Type::Double:
      return WriteDouble(v.AsDouble(), out);
    case Type::String:
      out += Quote(v.AsString());
      return "";
    case Type::Bool:
      out += v.AsBool() ? "true" : "false";
      return "";
    case Type::Null:
    case Type::Undefined:
      out += "null";
      return "";
    case Type::Int32:
      out += std::to_string(v.AsInt32());
      return "";
    case Type::Int64:
      out += std::to_string(v.AsInt64());
      return "";
    case Type::Document:
      // The temporary OrderedBson lives until WriteElems returns, so the reference from Elems()
      // stays valid.
      return WriteElems(OrderedBson::FromDocument(v.AsDocument()).Elems(), depth + 1, out);
    case Type::Array: {
      // An array counts as a level just as a document does: one directly in the top document is
      // depth 2.
      if (depth + 1 > kMaxJsonDepth) return "documents nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto err = WriteValue(item, depth + 1, out); !err.empty()) return err;
      }
      out.push_back(']');
      return "";
    }
    default:
      return WriteExtended(v, out);
  }
}

}  // namespace

OrderedBson OrderedBson::FromDocument(const vexno::Document& doc) {
  std::vector<DocElem> elems;
  for (auto& [name, value] : doc.Elements()) elems.push_back(DocElem{std::move(name), std::move(value)});
  return OrderedBson(std::move(elems));
}

vexno::Document OrderedBson::ToDocument() const {
  vexno::DocumentBuilder b;
  for (const auto& e : elems_) b.Append(e.Name, e.Value);
  return b.Build();
}

std::expected<std::string, scrivel::Error> OrderedBson::MarshalJSON() const {
  std::string out;
  if (auto err = WriteElems(elems_, 1, out); !err.empty())
    return std::unexpected(scrivel::NewStackError("Failed to json encode a bson.D value. Err: %v", err));
  return out;
}

std::map<std::string, vexno::Value> OrderedBson::Map() const {
  std::map<std::string, vexno::Value> m;
  for (const auto& e : elems_) m.insert_or_assign(e.Name, e.Value);
  return m;
}

}  // namespace initsync
