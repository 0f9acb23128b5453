// partition: splits a text at the first occurrence of a delimiter.
//
// Shared by the settings file reader ("=") and log shipping (a line feed).
// A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace settings {

// The three pieces of a split text. `delim` is the delimiter when it was
// found and empty otherwise; that is how a caller tells the two cases apart.
struct Partition {
  std::string head;
  std::string delim;
  std::string tail;
};

// Splits `str` at the first occurrence of `delim`: the text before it,
// `delim` itself and the text after it. Without `delim`: `str` whole and
// two empty texts. Nothing is trimmed on either side.
Partition partition(std::string_view str, std::string_view delim);

}  // namespace settings
