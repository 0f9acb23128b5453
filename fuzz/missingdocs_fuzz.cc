// Fuzzes the missing-document list decoder. The first input byte picks how
// the rest becomes the list's bytes (the reply's reader, which checks that
// every element of the "missingDocs" array is a byte value, comes first):
//   bit 0 clear: the bytes are the compressed stream itself (header,
//                inflation and checksum are fuzzed);
//   bit 0 set:   the bytes are deflated here first, so every input reaches
//                the document decoding (and its depth bound).
// Any input must either decode consistently or fail with one of the
// decoder's stack-carrying errors.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "components/missing/missing_list.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::vector<uint8_t> deflateAll(const uint8_t* data, size_t size) {
  uLongf len = compressBound(size);
  std::vector<uint8_t> out(len);
  check(compress2(out.data(), &len, data, size, Z_DEFAULT_COMPRESSION) == Z_OK, "compress2");
  out.resize(len);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  const bool deflated = mode & 1;

  std::vector<uint8_t> bytes = deflated ? deflateAll(rest, n) : std::vector<uint8_t>(rest, rest + n);
  auto decoded = missing::decodeMissingDocsList(bytes);
  if (!decoded) {
    const scrivel::Error& err = decoded.error();
    check(err.IsStack(), "decode error without a stack");
    std::string_view msg = err.Message();
    check(msg.starts_with("Error creating zip reader. Err: ") || msg.starts_with("Error reading all unzipped bytes. Err: ") ||
              msg.starts_with("Error unmarshalling bson. Err: "),
          "decode error wording");
    if (deflated) check(msg.starts_with("Error unmarshalling bson. Err: "), "a valid stream failed to inflate");
    return 0;
  }
  if (deflated) {
    // The inflated bytes are the input: the list is its fields, the last
    // of repeated names kept.
    auto doc = vexno::Document::FromBytes({rest, n});
    check(doc.has_value(), "accepted bytes that are no document");
    std::set<std::string> keys;
    for (const auto& k : doc->Keys()) keys.insert(k);
    check(keys.size() == decoded->size(), "one entry per distinct field name");
    for (const auto& [ns, value] : *decoded) {
      auto last = doc->GetLast(ns);
      check(last.has_value(), "an entry without its field");
      // Compared as encoded bytes: a NaN equals itself there.
      vexno::DocumentBuilder want, got;
      want.Append("v", *last);
      got.Append("v", value);
      check(want.Build() == got.Build(), "an entry is not the last field of its name");
    }
  }
  return 0;
}
