// A test helper (not part of the library): the bytes of a deeply nested
// document, for the tests of every reader of outside documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexno::testing {

// A document `levels` deep (the document itself is level 1): every level
// but the innermost holds one embedded document "a" holding the next; the
// innermost is {}. Written front to back in one pass, so cheap also for
// hundreds of thousands of levels (8 bytes a level).
inline std::vector<uint8_t> DeepDocument(size_t levels) {
  std::vector<uint8_t> out;
  out.reserve(8 * levels);
  for (size_t i = 0; i + 1 < levels; ++i) {
    const uint32_t len = uint32_t(5 + 8 * (levels - 1 - i));
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(len >> (8 * k)));
    out.insert(out.end(), {0x03, 'a', 0});
  }
  out.insert(out.end(), {5, 0, 0, 0, 0});
  out.insert(out.end(), levels - 1, 0);
  return out;
}

}  // namespace vexno::testing
