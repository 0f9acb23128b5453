#include <cstdint>
#include <string_view>

#include "components/clustershot/clustershot.h"

namespace clustershot {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// The code point at the start of `s` and its length in bytes; a byte that
// does not begin a well-formed sequence (truncated, overlong, surrogate,
// above U+10FFFF, or a stray continuation byte) is U+FFFD of length 1.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return {kReplacement, 1};
  uint32_t cp = b0 & (0xFF >> (len + 1));
  cp = (cp << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kReplacement, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, len};
}

}  // namespace

int64_t hash(std::string_view str) {
  // Unsigned arithmetic wraps by definition; the signed reading of the low
  // 64 bits is the result.
  uint64_t h = 0;
  while (!str.empty()) {
    auto [cp, len] = DecodeRune(str);
    h = h * 31 + cp;
    str.remove_prefix(len);
  }
  return static_cast<int64_t>(h);
}

}  // namespace clustershot
