/*
 * Checks the list decoder by making its input the other way round: BSON is built from JSON, with a
 * builder or byte by byte, deflated by a local helper, sometimes damaged, and handed to
 * decodeMissingDocsList. A success is judged by the types, order and number of the values that
 * come out, a failure by the first line of the error, which tells the stage that refused the
 * input: header, inflation or BSON. The size and depth limits are tried at the last accepted value
 * and one past it. The tests share no state, so they can run in any order.
 */
#include "components/missing/missing_list.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "vexno/deep_test_document.h"

namespace missing {
namespace {

// Writes one zlib stream. compressBound gives the worst-case size, so compress2 cannot run out of
// room; it then sets len to the bytes really written, and the vector is cut to that, as leftover
// bytes would otherwise trail the stream. Empty input still gives a full stream with header and
// checksum.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw) {
  uLongf len = compressBound(raw.size());
  std::vector<uint8_t> out(len);
  EXPECT_EQ(compress2(out.data(), &len, raw.data(), raw.size(), Z_BEST_COMPRESSION), Z_OK);
  out.resize(len);
  return out;
}

std::vector<uint8_t> Bytes(const vexno::Document& d) { return {d.data(), d.data() + d.size()}; }

// An EXPECT, since gtest's ASSERT macros return without a value and do not compile in a function
// that has a result. JSON that fails to parse marks the test as failed and goes on with an empty
// document.
vexno::Document Doc(std::string_view json) {
  auto d = vexno::Document::FromJson(json);
  EXPECT_TRUE(d.has_value()) << json;
  return d ? *d : vexno::Document();
}

std::string FirstLine(const scrivel::Error& err) { return err.Text().substr(0, err.Text().find('\n')); }

TEST(DecodeMissingDocsList, KeepsTypesAndOrderOfIdsAndSplitsNothing) {
  vexno::Document list = Doc(R"({
    "db.c": [{"$oid": "5a0b1c2d3e4f5a6b7c8d9e0f"}, "s", {"$numberInt": "7"}, {"$numberLong": "8"}, 2.5,
             {"b": 1, "a": 2}],
    "other.a.b.c": [],
    "db.c2": "not a list"})");
  auto decoded = decodeMissingDocsList(Deflate(Bytes(list)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  ASSERT_EQ(decoded->size(), 3u);

  std::vector<vexno::Value> ids = decoded->at("db.c").AsArray();
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0].type(), vexno::Value::Type::ObjectId);
  EXPECT_EQ(ids[0].AsObjectId().Hex(), "5a0b1c2d3e4f5a6b7c8d9e0f");
  EXPECT_EQ(ids[1].AsString(), "s");
  EXPECT_EQ(ids[2].type(), vexno::Value::Type::Int32);
  EXPECT_EQ(ids[3].type(), vexno::Value::Type::Int64);
  EXPECT_EQ(ids[4].type(), vexno::Value::Type::Double);
  // An embedded id matches only with its fields in the stored order.
  EXPECT_EQ(ids[5].AsDocument().Keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(decoded->at("other.a.b.c").AsArray().empty());
  EXPECT_EQ(valueKind(decoded->at("db.c2")), "string");
}

TEST(DecodeMissingDocsList, LaterDuplicateNamespaceWinsAndTrailingBytesAreIgnored) {
  vexno::DocumentBuilder b;
  b.Append("db.c", vexno::Value::ArrayOf({vexno::Value::Int32(1)}));
  b.Append("db.c", vexno::Value::ArrayOf({vexno::Value::Int32(2)}));
  std::vector<uint8_t> bytes = Deflate(Bytes(b.Build()));
  bytes.insert(bytes.end(), {0xde, 0xad, 0xbe, 0xef});
  auto decoded = decodeMissingDocsList(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(decoded->at("db.c").AsArray().at(0).AsInt32(), 2);
}

// A document without fields is valid and gives an empty map, unlike a stream that inflates to no
// bytes at all, which Failures expects to be refused as invalid BSON.
TEST(DecodeMissingDocsList, EmptyDocumentIsAnEmptyList) {
  auto decoded = decodeMissingDocsList(Deflate(Bytes(vexno::Document())));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
}

TEST(DecodeMissingDocsList, Failures) {
  const std::vector<uint8_t> good = Deflate(Bytes(Doc(R"({"db.c": [1, 2, 3]})")));
  std::vector<uint8_t> badSum = good;
  ASSERT_GT(badSum.size(), 6u);
  badSum[badSum.size() - 1] ^= 1;
  std::vector<uint8_t> badData = good;
  badData[4] ^= 0xff;
  std::vector<uint8_t> dict = good;
  dict[1] = 0x20;  // FDICT, with the check bits fixed below
  // A zlib header read as a big-endian 16-bit number must divide by 31. With 0x78 first, 0x7820 is
  // 30752 = 31 * 992, so the remainder is 0 and 31 is added: 0x783f = 31 * 993. The sum touches
  // just the low five bits, so FDICT (0x20) stays set and the refusal is for the dictionary, not
  // for the check bits.
  dict[1] += static_cast<uint8_t>(31 - (dict[0] * 256 + dict[1]) % 31);
  std::vector<uint8_t> notBson = Deflate({'h', 'e', 'l', 'l', 'o'});
  // A document whose length field claims more than it holds.
  std::vector<uint8_t> bson = Bytes(Doc(R"({"db.c": [1]})"));
  bson[0] += 1;
  std::vector<uint8_t> shortBson = Deflate(bson);
  // {"db.c": <inner>} around hand-made array bytes.
  auto around = [](std::vector<uint8_t> inner) {
    // The leading zeros are the length, filled in once the size is known; 0x04 is the array type.
    // Just the low length byte is written, so the document must stay under 256 bytes: 10 + 12 + 1
    // = 23 for both uses below.
    std::vector<uint8_t> d = {0, 0, 0, 0, 0x04, 'd', 'b', '.', 'c', 0};
    d.insert(d.end(), inner.begin(), inner.end());
    d.push_back(0);
    d[0] = static_cast<uint8_t>(d.size());
    return Deflate(d);
  };
  // Both once passed the codec's validation and later crashed the encoder.
  std::vector<uint8_t> unknownType = around({12, 0, 0, 0, 0x4b, '0', 0, 1, 2, 3, 4, 0});
  // The length of 12 is right, but the last byte is 0x2b where BSON wants 0, so a check of lengths
  // alone would let it through.
  std::vector<uint8_t> unclosed = around({12, 0, 0, 0, 0x10, '0', 0, 1, 0, 0, 0, 0x2b});

  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::string want;  // the start of the first line
  };
  const std::vector<Case> cases = {
      {"no bytes: no header", {}, "Error creating zip reader. Err: unexpected EOF"},
      {"one byte", {0x78}, "Error creating zip reader. Err: unexpected EOF"},
      {"not zlib", {'{', '"', 'a', '"'}, "Error creating zip reader. Err: zlib: invalid header"},
      {"preset dictionary", dict, "Error creating zip reader. Err: zlib: invalid dictionary"},
      {"cut in half",
       {good.begin(), good.begin() + good.size() / 2},
       "Error reading all unzipped bytes. Err: unexpected EOF"},
      {"checksum", badSum, "Error reading all unzipped bytes. Err: zlib: incorrect data check"},
      {"corrupt data", badData, "Error reading all unzipped bytes. Err: zlib: "},
      {"an empty stream", Deflate({}), "Error unmarshalling bson. Err: invalid BSON document"},
      {"not BSON", notBson, "Error unmarshalling bson. Err: invalid BSON document"},
      {"BSON cut short", shortBson, "Error unmarshalling bson. Err: invalid BSON document"},
      {"unknown type in an id list", unknownType, "Error unmarshalling bson. Err: invalid BSON document"},
      {"id list without its closing byte", unclosed, "Error unmarshalling bson. Err: invalid BSON document"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeMissingDocsList(c.input);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_TRUE(decoded.error().IsStack()) << c.name;
    EXPECT_TRUE(FirstLine(decoded.error()).starts_with(c.want)) << c.name << ": " << FirstLine(decoded.error());
  }
}

// A document of exactly `size` bytes: {"db.c": [], "pad": <binary>}.
std::vector<uint8_t> DocumentOfSize(size_t size) {
  std::vector<uint8_t> d = {0, 0, 0, 0, 0x04, 'd', 'b', '.', 'c', 0, 5, 0, 0, 0, 0, 0x05, 'p', 'a', 'd', 0};
  // This is size - 26, as d holds 20 bytes here: 100,000 gives 99,974 bytes of padding. The type
  // is unsigned, so a size below 26 would wrap round to a huge pad.
  const size_t pad = size - d.size() - 5 - 1;  // the binary's length and subtype, the closing byte
  for (int k = 0; k < 4; ++k) d.push_back(uint8_t(pad >> (8 * k)));
  d.push_back(0);
  d.resize(d.size() + pad, 'x');
  d.push_back(0);
  for (int k = 0; k < 4; ++k) d[k] = uint8_t(size >> (8 * k));
  return d;
}

TEST(DecodeMissingDocsList, InflationStopsPastTheLimit) {
  // 1 MiB of zeros inflates from about a kilobyte.
  std::vector<uint8_t> zeros(1 << 20, 0);
  const std::vector<uint8_t> bomb = Deflate(zeros);
  // The zeros are no valid BSON either, so the wording of the error matters: it must come from
  // inflation stopping at 64 KiB, before the document is looked at.
  auto decoded = decodeMissingDocsList(bomb, 64 * 1024);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(FirstLine(decoded.error()),
            "Error reading all unzipped bytes. Err: inflated list larger than 65536 bytes");

  // The bound is checked before a piece of inflated output is kept: a list
  // of exactly the bound decodes, one byte over does not, also when the
  // last piece is a small one.
  const std::vector<uint8_t> list = DocumentOfSize(100'000);
  ASSERT_TRUE(vexno::Document::FromBytes(list).has_value());
  const std::vector<uint8_t> deflated = Deflate(list);
  decoded = decodeMissingDocsList(deflated, list.size());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->size(), 2u);
  decoded = decodeMissingDocsList(deflated, list.size() - 1);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(FirstLine(decoded.error()), "Error reading all unzipped bytes. Err: inflated list larger than 99999 bytes");
}

// No document is larger than 16 MiB, and inflation stops there by default.
TEST(DecodeMissingDocsList, DefaultInflationBoundIs16MiB) {
  const size_t bound = size_t(16) << 20;
  auto decoded = decodeMissingDocsList(Deflate(DocumentOfSize(bound)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->size(), 2u);
  decoded = decodeMissingDocsList(Deflate(DocumentOfSize(bound + 1)));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(FirstLine(decoded.error()),
            "Error reading all unzipped bytes. Err: inflated list larger than 16777216 bytes");
}

// {"db.c": [<id>]} where the id is a document nested `levels` deep (the
// list itself is two levels more).
std::vector<uint8_t> ListWithDeepId(size_t levels) {
  const std::vector<uint8_t> id = vexno::testing::DeepDocument(levels);
  vexno::DocumentBuilder b;
  b.Append("db.c", vexno::Value::ArrayOf({vexno::Value::Doc(vexno::Document::CopyTrusted(id.data(), id.size()))}));
  return Bytes(b.Build());
}

// The document decoder recursed once per level and overflowed the stack at
// some 10,000 levels (76 KB; 11 KB deflated): such a list is refused.
TEST(DecodeMissingDocsList, ListsNestedDeeperThan200LevelsAreRefused) {
  // 198 levels of the id plus the list and its array make 200, the last accepted depth; the 199
  // below makes 201.
  auto atLimit = decodeMissingDocsList(Deflate(ListWithDeepId(198)));
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Text();
  EXPECT_EQ(atLimit->at("db.c").AsArray().size(), 1u);
  for (size_t levels : {199, 10'000, 200'000}) {
    SCOPED_TRACE(levels);
    auto decoded = decodeMissingDocsList(Deflate(ListWithDeepId(levels)));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().IsStack());
    EXPECT_EQ(FirstLine(decoded.error()),
              "Error unmarshalling bson. Err: invalid BSON document: nested deeper than 200 levels");
  }
}

TEST(Kinds, AsErrorsNameThem) {
  // nlohmann turns a braced list into an object when its elements are pairs starting with a
  // string, otherwise into an array: {1} is the array [1], {{"k", 1}} an object. As obj is const,
  // operator[] cannot insert, so the keys used below must exist.
  const nlohmann::json obj = {{"s", "x"}, {"n", 1}, {"b", true}, {"a", {1}}, {"o", {{"k", 1}}}, {"z", nullptr}};
  EXPECT_EQ(jsonKind(nullptr), "<nil>");
  EXPECT_EQ(jsonKind(&obj["z"]), "<nil>");
  EXPECT_EQ(jsonKind(&obj["s"]), "string");
  // JSON has one number type, so an integer too is named float64; BSON keeps 32 and 64 bits apart,
  // as the int and int64 below show.
  EXPECT_EQ(jsonKind(&obj["n"]), "float64");
  EXPECT_EQ(jsonKind(&obj["b"]), "bool");
  EXPECT_EQ(jsonKind(&obj["a"]), "[]interface {}");
  EXPECT_EQ(jsonKind(&obj["o"]), "map[string]interface {}");
  EXPECT_EQ(valueKind(vexno::Value::Int32(1)), "int");
  EXPECT_EQ(valueKind(vexno::Value::Int64(1)), "int64");
  EXPECT_EQ(valueKind(vexno::Value::Doc(vexno::Document())), "bson.M");
  EXPECT_EQ(valueKind(vexno::Value::Null()), "<nil>");
}

}  // namespace
}  // namespace missing
