/*
 * Wires up the two-way logger and turns a record into the form body that is shipped. ShippingForm
 * splits the message at its first line feed, trims both halves with TrimSpace and escapes them.
 * TrimSpace works on whole UTF-8 sequences, decoded by decodeAt and judged by isSpace, so it never
 * cuts a character in two.
 */
#include "components/logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "components/settings/partition.h"
#include "scrivel/appender.h"
#include "scrivel/format.h"

namespace logger {

scrivel::Logger DefaultLogger(std::string loggerPrefix, scrivel::AppenderPtr mothershipAppender) {
  return scrivel::Logger(
      std::move(loggerPrefix),
      {scrivel::LevelFilter(scrivel::Level::Debug, std::make_shared<scrivel::FileAppender>(STDERR_FILENO)),
       scrivel::LevelFilter(scrivel::Level::Info, std::move(mothershipAppender))});
}

namespace {

// U+200B, the zero-width space, is not in the set, so it stops a trim.
bool isSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence at s[i..]; returns its length, or
// 0 when the bytes there are not one.
size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { cp = c; return 1; }
  // Bytes 0x80 to 0xC1 cannot start a sequence and give 0. Those above 0xF4 come out as 3 here and
  // are refused by the next line.
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 has a valid
  // shape but decodes to 0, below the 0x800 minimum for three bytes.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp = 0;
    size_t n = decodeAt(s, start, cp);
    if (n == 0 || !isSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t from = end - 1;
    while (from > start && end - from < 4 && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) --from;
    uint32_t cp = 0;
    size_t n = decodeAt(s, from, cp);
    // The sequence must end exactly at `end`. In "x \x80" the step back lands on the space, which
    // decodes to one byte and leaves the stray 0x80 uncovered, so trimming stops.
    if (n == 0 || from + n != end || !isSpace(cp)) break;
    end = from;
  }
  return std::string(s.substr(start, end - start));
}

std::string ShippingForm(const scrivel::Log& log) {
  auto parts = settings::partition(log.Message(), "\n");
  // floor rounds down even before 1970: -1.5 s becomes -2 s, where a plain cast would give -1.
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(log.Timestamp).time_since_epoch().count();
  return scrivel::Sprintf("timestamp=%d&level=%v&thread=%v:%d&logger=%v&message=%v&throwable=%v", seconds * 1000,
                          scrivel::Type(log.Level), log.Filename, log.Line, scrivel::QueryEscape(log.Prefix),
                          scrivel::QueryEscape(TrimSpace(parts.head)), scrivel::QueryEscape(TrimSpace(parts.tail)));
}

}  // namespace logger
