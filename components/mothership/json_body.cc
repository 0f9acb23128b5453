/*
 * Turns a tree of body values into the text of a JSON request body. toJson starts writeObject on
 * the root; writeObject and write then call each other down the tree, appending to one string. A
 * failure travels back up as non-empty text, ends the walk at once and leaves half a document in
 * that string, which toJson drops.
 */
#include "components/mothership/json_body.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace mothership {

namespace {

std::string quote(const std::string& s) {
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default handler
  // would throw.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `text` without the blanks between its tokens. REQUIRES: valid JSON.
std::string compact(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool escaped = false;
  for (char ch : text) {
    if (inString) {
      out.push_back(ch);
      // In "a\" b" the backslash sets escaped, so the quote after it does not end the string and
      // the blank before b is kept.
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') inString = false;
    } else if (ch == '"') {
      inString = true;
      out.push_back(ch);
    } else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
      out.push_back(ch);
    }
  }
  return out;
}

// Appends the JSON text of `v` to `out`; returns the failure's text, or "".
std::string write(const BodyValue& v, std::string& out);

std::string writeObject(const BodyObject& o, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, val] : o) {
    if (!first) out.push_back(',');
    first = false;
    out += quote(k);
    out.push_back(':');
    if (auto err = write(val, out); !err.empty()) return err;
  }
  out.push_back('}');
  return "";
}

std::string write(const BodyValue& v, std::string& out) {
  struct Visitor {
    std::string& out;
    std::string operator()(std::nullptr_t) const { out += "null"; return ""; }
    std::string operator()(bool b) const { out += b ? "true" : "false"; return ""; }
    std::string operator()(int64_t i) const { out += std::to_string(i); return ""; }
    std::string operator()(double d) const {
      // dump would write these as null, silently changing the value, so they are refused first.
      if (!std::isfinite(d)) return std::string("unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      // A whole double keeps its fraction: 2.0 is written as 2.0, while the integer 2 gives 2.
      out += nlohmann::json(d).dump();
      return "";
    }
    std::string operator()(const std::string& s) const { out += quote(s); return ""; }
    std::string operator()(const BodyArray& a) const {
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (auto err = write(a[i], out); !err.empty()) return err;
      }
      out.push_back(']');
      return "";
    }
    std::string operator()(const BodyObject& o) const { return writeObject(o, out); }
    std::string operator()(const std::shared_ptr<const JsonMarshaler>& m) const {
      if (!m) {
        out += "null";
        return "";
      }
      auto text = m->MarshalJSON();
      if (!text) return "error calling MarshalJSON: " + text.error().Text();
      // compact only tracks quotes and blanks and does not validate, so this test has to come
      // before it.
      if (!nlohmann::json::accept(*text)) return "invalid JSON from MarshalJSON: " + *text;
      out += compact(*text);
      return "";
    }
  };
  return std::visit(Visitor{out}, v.v);
}

}  // namespace

std::expected<std::string, scrivel::Error> toJson(const BodyObject& bsonObj) {
  std::string out;
  if (auto err = writeObject(bsonObj, out); !err.empty()) {
    return std::unexpected(scrivel::NewStackError("Error encoding bson to bytes. Err: %v", err));
  }
  out.push_back('\n');
  return out;
}

}  // namespace mothership
