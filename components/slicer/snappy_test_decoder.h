// A small decoder of the raw Snappy block format, written from the format
// description, so that tests check payloads without the encoder's library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace slicer::testing {

// The uncompressed content of one raw block; none if the block is malformed
// (bad varint, element past the end, offset 0 or before the start, length
// mismatch).
inline std::optional<std::string> DecodeSnappyBlock(std::string_view in) {
  size_t pos = 0;
  uint64_t want = 0;
  for (int shift = 0;; shift += 7) {
    if (pos >= in.size() || shift > 28) return std::nullopt;
    const uint8_t b = static_cast<uint8_t>(in[pos++]);
    want |= uint64_t(b & 127) << shift;
    if (b < 128) break;
  }
  std::string out;
  out.reserve(want);
  auto readLE = [&](size_t n, uint64_t* v) {
    if (in.size() - pos < n) return false;
    *v = 0;
    for (size_t i = 0; i < n; ++i) *v |= uint64_t(static_cast<uint8_t>(in[pos + i])) << (8 * i);
    pos += n;
    return true;
  };
  while (pos < in.size()) {
    const uint8_t tag = static_cast<uint8_t>(in[pos++]);
    uint64_t len = 0, offset = 0;
    switch (tag & 3) {
      case 0: {  // literal
        const uint64_t code = tag >> 2;
        if (code < 60) {
          len = code + 1;
        } else {  // 60..63: the length minus one follows in 1..4 bytes
          if (!readLE(code - 59, &len)) return std::nullopt;
          len += 1;
        }
        if (in.size() - pos < len) return std::nullopt;
        out.append(in.substr(pos, len));
        pos += len;
        continue;
      }
      case 1:  // copy, 1-byte offset
        len = 4 + ((tag >> 2) & 7);
        if (!readLE(1, &offset)) return std::nullopt;
        offset |= uint64_t(tag >> 5) << 8;
        break;
      case 2:  // copy, 2-byte offset
        len = (tag >> 2) + 1;
        if (!readLE(2, &offset)) return std::nullopt;
        break;
      default:  // copy, 4-byte offset
        len = (tag >> 2) + 1;
        if (!readLE(4, &offset)) return std::nullopt;
        break;
    }
    if (offset == 0 || offset > out.size()) return std::nullopt;
    const size_t from = out.size() - offset;
    for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);  // may overlap
  }
  if (out.size() != want) return std::nullopt;
  return out;
}

}  // namespace slicer::testing
