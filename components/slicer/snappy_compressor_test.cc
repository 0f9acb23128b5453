#include <gtest/gtest.h>
#include <snappy.h>

#include <random>
#include <string>
#include <vector>

#include "components/slicer/compressor.h"
#include "components/slicer/snappy_test_decoder.h"

namespace slicer {
namespace {

using testing::DecodeSnappyBlock;

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Text with repeats (compressible) or random bytes (literals only).
std::string Content(size_t n, bool compressible, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    if (compressible && s.size() > 100 && rng() % 3 != 0) {
      const size_t from = rng() % (s.size() - 64);
      s.append(s, from, std::min<size_t>(5 + rng() % 60, n - s.size()));
    } else {
      s.push_back(static_cast<char>(rng()));
    }
  }
  return s;
}

TEST(SnappyCompressorTest, EmptyUnitIsOneZeroByte) {
  SnappyCompressor c;
  EXPECT_EQ(c.Name(), "snappy");
  ASSERT_TRUE(c.NewCompressor().ok());
  auto b = c.Bytes();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, std::string(1, '\0'));
  EXPECT_EQ(DecodeSnappyBlock(*b), std::string());
}

TEST(SnappyCompressorTest, HandDecoderReadsLiteralsAndCopies) {
  // "abcabcabc" as a literal "abc" and a 6-byte copy at offset 3, and a
  // 61-byte literal using the one-byte length form.
  std::string block = {9, 2 << 2, 'a', 'b', 'c', static_cast<char>(1 | ((6 - 4) << 2)), 3};
  EXPECT_EQ(DecodeSnappyBlock(block), "abcabcabc");
  std::string lit(61, 'x');
  std::string longLiteral = {61, static_cast<char>(60 << 2), 60};
  EXPECT_EQ(DecodeSnappyBlock(longLiteral + lit), lit);
  EXPECT_EQ(DecodeSnappyBlock(std::string{3, 2 << 2, 'a'}), std::nullopt);                      // short literal
  EXPECT_EQ(DecodeSnappyBlock(std::string{4, 0, 'a', static_cast<char>(1), 2}), std::nullopt);  // offset too far
}

// Writes in pieces that straddle the encoder's 64 KiB fragments (and one
// larger than a fragment); the block decodes to the concatenation, equals
// the one-shot encoding of it, and Bytes leaves the unit open; with one
// worker and with several, whose fragments finish out of order.
TEST(SnappyCompressorTest, PiecewiseWritesMakeOneBlock) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    bool compressible;
    // Odd pieces incompressible: fragments that take the worker unequal
    // times to compress.
    bool mixed = false;
  };
  const std::vector<Case> cases = {
      {"one small", {300}, true},
      {"exactly one fragment", {65536}, true},
      {"fragment plus one", {65536, 1}, false},
      {"straddling pieces", {40000, 40000, 40000, 17}, true},
      {"large single write", {65536 * 3 + 123}, true},
      {"incompressible large", {100, 65536 * 2, 5000}, false},
      {"many documents", std::vector<size_t>(3000, 311), true},
      {"more fragments than may wait, mixed", std::vector<size_t>(5 * SnappyCompressor::kMaxPending, 65536), true,
       true},
  };
  uint32_t seed = 1;
  for (int workers : {1, SnappyCompressor::kDefaultWorkers}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + ", workers " + std::to_string(workers));
      SnappyCompressor c(workers);
      ASSERT_TRUE(c.NewCompressor().ok());
      std::string all;
      for (size_t i = 0; i < tc.pieces.size(); ++i) {
        const size_t n = tc.pieces[i];
        std::string piece = Content(n, tc.compressible && !(tc.mixed && i % 2 == 1), seed++);
        auto w = c.Write(AsBytes(piece));
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(*w, n);
        all += piece;
      }
      auto b = c.Bytes();
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(DecodeSnappyBlock(*b), all);
      std::string viaLibrary;
      ASSERT_TRUE(snappy::Uncompress(b->data(), b->size(), &viaLibrary));
      EXPECT_EQ(viaLibrary, all);
      std::string oneShot;
      snappy::Compress(all.data(), all.size(), &oneShot);
      EXPECT_EQ(*b, oneShot);
      if (tc.compressible) {
        EXPECT_LT(b->size(), all.size());
      }

      // Bytes does not end the unit.
      EXPECT_EQ(c.Bytes().value(), *b);
      std::string more = Content(70000, true, seed++);
      ASSERT_TRUE(c.Write(AsBytes(more)).has_value());
      EXPECT_EQ(DecodeSnappyBlock(c.Bytes().value()), all + more);
    }
  }
}

TEST(SnappyCompressorTest, NewCompressorStartsAnEmptyUnit) {
  auto c = NewSnappyCompressor();
  std::string first = Content(200000, true, 7);
  ASSERT_TRUE(c->Write(AsBytes(first)).has_value());  // before any NewCompressor
  EXPECT_EQ(DecodeSnappyBlock(c->Bytes().value()), first);
  ASSERT_TRUE(c->NewCompressor().ok());
  EXPECT_EQ(c->Bytes().value(), std::string(1, '\0'));
  std::string second = "hello";
  ASSERT_TRUE(c->Write(AsBytes(second)).has_value());
  EXPECT_EQ(DecodeSnappyBlock(c->Bytes().value()), second);
}

}  // namespace
}  // namespace slicer
