/*
 * Pins down the text forms, the loose comparison and the BSON forms of a position. Tables favour
 * the edges of the 64-bit range, where sign and shift behave least obviously. Positions are built
 * with MakeTS and documents with Doc, and each document case goes through both GetOplogID
 * overloads. Input that must end the process is tried in death tests, which run the call in a
 * child process.
 */
#include "components/slice/oplog_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "scrivel/format.h"
#include "vexno/bson.h"

namespace slice {
namespace {

// The seconds are widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
// undefined.
constexpr int64_t MakeTS(uint32_t t, uint32_t i) { return static_cast<int64_t>((uint64_t(t) << 32) | i); }

TEST(OplogIDTest, Renderings) {
  struct Case {
    int64_t ts, hash;
    int64_t time, inc;
    std::string str, timeFormat;
  };
  // A TS of -1 has every bit set: the arithmetic shift gives -1 seconds, while the mask gives the
  // increment 4294967295.
  const std::vector<Case> cases = {
      {MakeTS(100, 5), -3, 100, 5, "{ts: 100:5 h: -3}", "100:5"},
      {0, 0, 0, 0, "{ts: 0:0 h: 0}", "0:0"},
      // Top bit set: the seconds go negative (arithmetic shift), the
      // increment never does.
      {MakeTS(0x80000000u, 0xffffffffu), std::numeric_limits<int64_t>::min(), -2147483648LL, 4294967295LL,
       "{ts: -2147483648:4294967295 h: -9223372036854775808}", "-2147483648:4294967295"},
      {-1, std::numeric_limits<int64_t>::max(), -1, 4294967295LL, "{ts: -1:4294967295 h: 9223372036854775807}",
       "-1:4294967295"},
      {MakeTS(1372636800, 0x80000000u), 1, 1372636800, 2147483648LL, "{ts: 1372636800:2147483648 h: 1}",
       "1372636800:2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.str);
    OplogID id{c.ts, c.hash};
    EXPECT_EQ(id.Time(), c.time);
    EXPECT_EQ(id.Inc(), c.inc);
    EXPECT_GE(id.Inc(), 0);
    EXPECT_EQ(id.String(), c.str);
    EXPECT_EQ(id.TimeFormat(), c.timeFormat);
    // Messages show a position with "%v" in its String form.
    EXPECT_EQ(scrivel::Sprintf("at %v", id), "at " + c.str);
  }
}

TEST(OplogIDTest, Matches) {
  struct Case {
    int64_t tsA, hashA, tsB, hashB;
    bool match;
  };
  const int64_t T = MakeTS(100, 5);
  // The shift rounds toward minus infinity, so hashes fall into blocks of 16384 values. Both -1
  // and -16384 shift to -1 and match, and -16385 shifts to -2. The neighbours -1 and 0 lie in
  // different blocks and do not match, although they differ by one.
  const std::vector<Case> cases = {
      {T, 0, T, 16383, true},
      {T, 0, T, 16384, false},
      {T, -1, T, -16384, true},
      {T, -16384, T, -16385, false},
      {T, -1, T, 0, false},
      {T, 7, T, 7, true},
      {T, std::numeric_limits<int64_t>::min(), T, std::numeric_limits<int64_t>::min() + 16383, true},
      {T, std::numeric_limits<int64_t>::max(), T, std::numeric_limits<int64_t>::max() - 16383, true},
      // Equal hashes, unequal TS: never.
      {T, 7, T + 1, 7, false},
      {T, 0, MakeTS(101, 5), 0, false},
      {0, 0, -1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(scrivel::Sprintf("%v/%v vs %v/%v", c.tsA, c.hashA, c.tsB, c.hashB));
    OplogID a{c.tsA, c.hashA}, b{c.tsB, c.hashB};
    EXPECT_EQ(a.Matches(b), c.match);
    // Matching must not depend on which side is the candidate, so each pair is also tried the
    // other way round.
    EXPECT_EQ(b.Matches(a), c.match);
  }
}

TEST(OplogIDTest, QueryIsExactBson) {
  OplogID id{MakeTS(100, 5), 9};
  vexno::DocumentBuilder gte;
  gte.AppendTimestamp("$gte", vexno::Timestamp::From(100, 5));
  vexno::DocumentBuilder want;
  want.AppendDocument("ts", gte.Build());
  vexno::Document q = id.Query();
  EXPECT_EQ(q, want.Build());
  EXPECT_EQ(q.ToJson(), R"({ "ts" : { "$gte" : { "$timestamp" : { "t" : 100, "i" : 5 } } } })");

  // The raw bytes, hand-assembled: no other field, no other type.
  const uint8_t inner[] = {0x11, '$', 'g', 't', 'e', 0, 5, 0, 0, 0, 100, 0, 0, 0};
  std::vector<uint8_t> bytes;
  // A BSON document counts its own four length bytes and its closing zero. The inner one is 4 + 14
  // + 1 = 19 bytes; the outer one adds a type byte and the three-byte name, so 4 + 1 + 3 + 19 + 1
  // = 28.
  const uint32_t innerLen = 4 + sizeof inner + 1, outerLen = 4 + 1 + 3 + innerLen + 1;
  // Lengths are stored lowest byte first, so 28 is written as 28, 0, 0, 0.
  for (int s = 0; s < 32; s += 8) bytes.push_back(uint8_t(outerLen >> s));
  bytes.insert(bytes.end(), {0x03, 't', 's', 0});
  for (int s = 0; s < 32; s += 8) bytes.push_back(uint8_t(innerLen >> s));
  bytes.insert(bytes.end(), inner, inner + sizeof inner);
  // This zero closes the inner document and the next one the outer.
  bytes.push_back(0);
  bytes.push_back(0);
  ASSERT_EQ(q.size(), bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(q.data(), q.data() + q.size()), bytes);
}

TEST(OplogIDTest, ToDocumentRoundTrips) {
  // The position with TS -1 shows that the casts to unsigned and back lose no bits. The default
  // position shows that zero fields are written out, not left off.
  for (OplogID id : {OplogID{MakeTS(7, 8), -5}, OplogID{-1, std::numeric_limits<int64_t>::min()}, OplogID{}}) {
    vexno::Document d = id.ToDocument();
    EXPECT_EQ(d.Keys(), (std::vector<std::string>{"ts", "h"}));
    EXPECT_EQ(GetOplogID(d), id);
  }
}

// Appends the fields in the order given and keeps repeated names, which a map could not do; the
// repeated-field cases need both.
vexno::Document Doc(std::initializer_list<std::pair<const char*, vexno::Value>> fields) {
  vexno::DocumentBuilder b;
  for (const auto& [k, v] : fields) b.Append(k, v);
  return b.Build();
}

TEST(GetOplogIDTest, Documents) {
  const vexno::Timestamp T = vexno::Timestamp::From(100, 5);
  const vexno::Timestamp U = vexno::Timestamp::From(200, 6);
  using V = vexno::Value;
  struct Case {
    const char* name;
    vexno::Document doc;
    OplogID want;
  };
  // The row with "TS" and "H" gives those keys types that would end the process if names were
  // matched without regard to case, so a result at all already proves the exact match.
  const std::vector<Case> cases = {
      {"repeated h: last wins", Doc({{"h", V::Int64(7)}, {"ts", V::TimestampV(T)}, {"h", V::Int64(9)}}),
       {MakeTS(100, 5), 9}},
      {"repeated ts: last wins", Doc({{"ts", V::TimestampV(T)}, {"ts", V::TimestampV(U)}, {"h", V::Int64(1)}}),
       {MakeTS(200, 6), 1}},
      {"no h", Doc({{"ts", V::TimestampV(T)}, {"op", V::String("n")}}), {MakeTS(100, 5), 0}},
      {"empty", vexno::Document(), {0, 0}},
      {"other keys ignored, case-sensitive names",
       Doc({{"TS", V::String("x")}, {"H", V::Int32(3)}, {"ts", V::TimestampV(T)}, {"o", V::Null()},
            {"h", V::Int64(-4)}}),
       {MakeTS(100, 5), -4}},
      {"oplog entry", Doc({{"ts", V::TimestampV(U)}, {"h", V::Int64(-8)}, {"v", V::Int32(2)}, {"op", V::String("i")},
                           {"ns", V::String("a.b")}, {"o", V::Doc(Doc({{"_id", V::Int32(1)}}))}}),
       {MakeTS(200, 6), -8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.doc;
    EXPECT_EQ(GetOplogID(c.doc), c.want);
    // Wrapping the same document in a value takes the other overload, which must give the same
    // position.
    EXPECT_EQ(GetOplogID(V::Doc(c.doc)), c.want);
    EXPECT_EQ(c.doc, before);
  }
}

TEST(GetOplogIDDeathTest, NoDocumentEndsTheProcess) {
  // In this style gtest starts the test binary anew for the child instead of only forking, which
  // is more robust when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using V = vexno::Value;
  // The array is the closest miss: BSON lays it out like a document, but its type differs, so it
  // is refused too.
  const std::vector<V> values = {V::String("ts"), V::Int64(1), V::Double(1.5), V::Null(), V(),
                                 V::ArrayOf({V::Int64(1)}), V::TimestampV(vexno::Timestamp::From(1, 2))};
  for (const auto& v : values) {
    SCOPED_TRACE(v.String());
    // The pattern is a regular expression, so the dots are escaped to match only real dots.
    EXPECT_DEATH(GetOplogID(v), "Expected bson\\.M/bson\\.D as input\\.\n");
  }
}

TEST(GetOplogIDDeathTest, WrongTypedFieldsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using V = vexno::Value;
  // A position built from such fields would be wrong; the process must not
  // go on with it.
  EXPECT_DEATH(GetOplogID(Doc({{"ts", V::Int64(5)}})), "timestamp");
  // The ts field is checked first, so it has a valid type here to let the check of h be reached. A
  // double is refused even when its value is a whole number.
  EXPECT_DEATH(GetOplogID(Doc({{"ts", V::TimestampV({1})}, {"h", V::Double(1)}})), "64-bit integer");
}

}  // namespace
}  // namespace slice
