/*
 * Checks the BSON codec by round trips and against bytes laid out by hand. Round-trip tests write
 * a value with DocumentBuilder or OneElement, parse it through Document::FromBytes or FromJson,
 * and compare type, value, printed form and bytes. The hand-made layouts matter because a builder
 * and a reader that shared one mistake would still agree with each other. Other tests feed in
 * malformed or too deeply nested input and expect an error, or check how long a buffer lives. The
 * tests share no state, and the helpers depend on nothing but their arguments.
 */
#include "vexno/bson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vexno/deep_test_document.h"

namespace vexno {
namespace {

using Type = Value::Type;

// Copies the buffer into a vector, so that comparisons go by content and a failure can print the
// bytes.
std::vector<uint8_t> Bytes(const Document& d) { return {d.data(), d.data() + d.size()}; }

// Takes the bytes of v as they lie in memory, so the result is little-endian on a little-endian
// host. There 12 becomes 0c 00 00 00.
std::string LE32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A document of one element, written byte by byte: type, key, value bytes.
std::vector<uint8_t> OneElement(Type t, const std::string& key, const std::string& value) {
  // The enumerator's number is written as the element's type byte, so these tests depend on Type
  // having the same values as the wire format.
  std::string body(1, char(t));
  body += key;
  body.push_back('\0');
  body += value;
  // The length counts its own four bytes, the element and the closing zero. For key "k" and the
  // string "v" the body is 1 + 2 + 6 = 9 bytes, so the prefix says 14.
  std::string doc = LE32(uint32_t(4 + body.size() + 1)) + body + std::string(1, '\0');
  return {doc.begin(), doc.end()};
}

// The zero is added as a counted string, since appending the literal "\0" would stop at once and
// add nothing.
std::string CStr(const std::string& s) { return s + std::string(1, '\0'); }
// The length covers the text and its zero but not the prefix itself: "v" gives 2, 0, 0, 0, 'v', 0.
std::string BsonString(const std::string& s) { return LE32(uint32_t(s.size() + 1)) + CStr(s); }

// The types the codec decodes into native fields: built with the builder,
// written, read back through FromBytes (the validating path) and compared,
// value and printed form.
TEST(BsonCodecTest, NativeTypesRoundTrip) {
  const auto oid = *ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4");
  DocumentBuilder inner;
  inner.AppendString("x", "y").AppendInt32("n", 1);
  const Document sub = inner.Build();
  struct Case {
    const char* name;
    Value value;
    Type type;
    std::string json;  // relaxed extended JSON of the value
  };
  // Several rows sit on an edge. Negative zero equals 0.0 as a number, so its printed sign is what
  // tells them apart. The string with a NUL is given its length, or it would end after "a". The
  // timestamp's 0xfffffffe must print as 4294967294, which a signed 32-bit field would turn
  // negative.
  const std::vector<Case> cases = {
      {"double", Value::Double(2.5), Type::Double, "2.5"},
      {"negative zero", Value::Double(-0.0), Type::Double, "-0.0"},
      {"string", Value::String("héllo"), Type::String, "\"héllo\""},
      {"string with NUL", Value::String(std::string("a\0b", 3)), Type::String, "\"a\\u0000b\""},
      {"empty string", Value::String(""), Type::String, "\"\""},
      {"document", Value::Doc(sub), Type::Document, "{ \"x\" : \"y\", \"n\" : 1 }"},
      // The client library prints a nested empty document with two spaces.
      {"empty document", Value::Doc(Document()), Type::Document, "{  }"},
      {"array", Value::ArrayOf({Value::Int32(1), Value::String("two")}), Type::Array, "[ 1, \"two\" ]"},
      {"object id", Value::Oid(oid), Type::ObjectId, "{ \"$oid\" : \"5f1e2d3c4b5a69788796a5b4\" }"},
      {"true", Value::Bool(true), Type::Bool, "true"},
      {"false", Value::Bool(false), Type::Bool, "false"},
      {"date", Value::DateTime(1600000000123), Type::DateTime, "{ \"$date\" : \"2020-09-13T12:26:40.123Z\" }"},
      {"date before 1970", Value::DateTime(-1), Type::DateTime, "{ \"$date\" : { \"$numberLong\" : \"-1\" } }"},
      {"null", Value::Null(), Type::Null, "null"},
      {"int32 min", Value::Int32(std::numeric_limits<int32_t>::min()), Type::Int32, "-2147483648"},
      {"int64 max", Value::Int64(std::numeric_limits<int64_t>::max()), Type::Int64, "9223372036854775807"},
      {"timestamp", Value::TimestampV(Timestamp::From(0xfffffffe, 7)), Type::Timestamp,
       "{ \"$timestamp\" : { \"t\" : 4294967294, \"i\" : 7 } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentBuilder b;
    b.Append("k", c.value);
    const Document built = b.Build();
    // FromBytes gets the complete encoding, so a wrong length or terminator from the builder
    // already fails here, before a value is compared.
    auto read = Document::FromBytes(built.bytes());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    auto v = read->Get("k");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(*v, c.value);
    // The printed form catches what equality may let pass, such as the sign of a zero.
    EXPECT_EQ(v->String(), c.json);
    // Written again, the value gives the same bytes.
    DocumentBuilder again;
    again.Append("k", *v);
    EXPECT_EQ(Bytes(again.Build()), Bytes(built));
  }
}

TEST(BsonCodecTest, DecodedFieldsHoldTheirValues) {
  const auto ts = Timestamp::From(1700000000, 42);
  EXPECT_EQ(ts.T(), 1700000000u);
  EXPECT_EQ(ts.I(), 42u);
  DocumentBuilder b;
  b.AppendTimestamp("ts", ts)
      .AppendInt64("h", -5)
      .AppendInt32("v", 2)
      .AppendString("op", "i")
      .AppendBool("b", true)
      .Append("nan", Value::Double(std::nan("")))
      .Append("a", Value::ArrayOf({Value::Int64(1), Value::Null()}));
  const Document d = b.Build();
  EXPECT_EQ(d.Get("ts")->AsTimestamp(), ts);
  EXPECT_EQ(d.Get("h")->AsInt64(), -5);
  EXPECT_EQ(d.Get("v")->AsInt32(), 2);
  EXPECT_EQ(d.Get("op")->AsString(), "i");
  EXPECT_TRUE(d.Get("b")->AsBool());
  // NaN is unequal to itself, so it has to be tested with isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(d.Get("nan")->AsDouble()));
  auto items = d.Get("a")->AsArray();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], Value::Int64(1));
  EXPECT_TRUE(items[1].IsNull());
  // BSON stores an array as a document whose keys are the decimal indexes, so the two items appear
  // under "0" and "1".
  EXPECT_EQ(d.Get("a")->AsDocument().Keys(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(d.Keys(), (std::vector<std::string>{"ts", "h", "v", "op", "b", "nan", "a"}));
  EXPECT_FALSE(d.Get("missing").has_value());
  EXPECT_FALSE(d.Get("t").has_value()) << "a prefix of a key is not the key";
}

// The kinds the codec does not decode are kept as their value bytes: read,
// then written again, each gives the very bytes it came from, through both
// the builder and a document parsed from extended JSON.
TEST(BsonCodecTest, OtherTypesKeepTheirBytes) {
  // Twelve bytes of 0x11 print as twenty-four ones, the id expected in the db pointer row.
  const std::string oid(12, '\x11');
  // The length is explicit because the literal contains zero bytes and would otherwise be cut
  // after the first byte.
  const std::string dec128("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x30", 16);  // 1
  struct Case {
    const char* name;
    Type type;
    std::string value;  // the value bytes as BSON stores them
    std::string json;   // canonical extended JSON of {"k": value}
  };
  // A binary value is its data length, a subtype byte, then the data, so the length 3 leaves the
  // subtype out. "\x80" stands apart from "abc" because a, b and c are hex digits and would be
  // read as part of the escape.
  const std::vector<Case> cases = {
      {"binary", Type::Binary, LE32(3) + std::string("\x80", 1) + "abc",
       "{ \"k\" : { \"$binary\" : { \"base64\" : \"YWJj\", \"subType\" : \"80\" } } }"},
      {"empty binary", Type::Binary, LE32(0) + std::string(1, '\0'),
       "{ \"k\" : { \"$binary\" : { \"base64\" : \"\", \"subType\" : \"00\" } } }"},
      {"undefined", Type::Undefined, "", "{ \"k\" : { \"$undefined\" : true } }"},
      {"regex", Type::Regex, CStr("^a.*") + CStr("im"),
       "{ \"k\" : { \"$regularExpression\" : { \"pattern\" : \"^a.*\", \"options\" : \"im\" } } }"},
      {"db pointer", Type::DBPointer, BsonString("db.coll") + oid,
       "{ \"k\" : { \"$dbPointer\" : { \"$ref\" : \"db.coll\", \"$id\" : { \"$oid\" : \"111111111111111111111111\" } } } }"},
      {"code", Type::Code, BsonString("function() {}"), "{ \"k\" : { \"$code\" : \"function() {}\" } }"},
      {"symbol", Type::Symbol, BsonString("sym"), "{ \"k\" : { \"$symbol\" : \"sym\" } }"},
      {"code with scope", Type::CodeWScope,
       [] {
         std::string code = BsonString("x");
         // The scope is a whole document of its own: 4 length bytes, 1 type byte, 2 for the key, 4
         // for the int32 and 1 closing zero make 12.
         std::string scope = LE32(12) + std::string("\x10", 1) + CStr("a") + LE32(1) + std::string(1, '\0');
         // The outer length includes itself, the code string and the scope: 4 + 6 + 12 = 22.
         return LE32(uint32_t(4 + code.size() + scope.size())) + code + scope;
       }(),
       "{ \"k\" : { \"$code\" : \"x\", \"$scope\" : { \"a\" : { \"$numberInt\" : \"1\" } } } }"},
      {"decimal128", Type::Decimal128, dec128, "{ \"k\" : { \"$numberDecimal\" : \"1\" } }"},
      {"max key", Type::MaxKey, "", "{ \"k\" : { \"$maxKey\" : 1 } }"},
      {"min key", Type::MinKey, "", "{ \"k\" : { \"$minKey\" : 1 } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without DocumentBuilder, so the reader is checked against an independent layout.
    const auto wire = OneElement(c.type, "k", c.value);
    auto d = Document::FromBytes(wire);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->ToJson(), c.json);
    auto v = d->Get("k");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type(), c.type);
    // The raw bytes leave out the type byte and the key, which belong to the element and are
    // written anew by Append.
    EXPECT_EQ(v->RawBytes(), c.value);

    DocumentBuilder b;
    // The value goes between two ordinary elements because a raw value of the wrong length would
    // shift whatever follows it. Alone in a document, such a slip could be harder to notice.
    b.AppendInt32("before", 1).Append("k", *v).AppendInt32("after", 2);
    const Document again = b.Build();
    ASSERT_TRUE(Document::FromBytes(again.bytes()).has_value()) << "the builder wrote a malformed document";
    EXPECT_EQ(again.Get("k"), v);
    EXPECT_EQ(again.Get("after"), Value::Int32(2)) << "the raw element ran into the next one";
    EXPECT_EQ(again.Keys(), (std::vector<std::string>{"before", "k", "after"}));

    auto from_json = Document::FromJson(c.json);
    ASSERT_TRUE(from_json.has_value()) << from_json.error().Message();
    // Comparing with the hand-made bytes also checks details such as the binary subtype and the
    // nested lengths.
    EXPECT_EQ(Bytes(*from_json), wire);
  }
}

// Elements, GetLast and copies over documents that repeat a key or nest.
TEST(BsonCodecTest, ElementsAndRepeatedKeys) {
  // The key "a" appears twice with different types. Parsing keeps both in their order, so Get
  // finds 1, GetLast finds "second" and Elements lists three entries.
  auto d = Document::FromJson(R"({"a": 1, "b": {"c": [true]}, "a": "second"})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Get("a"), Value::Int32(1));
  EXPECT_EQ(d->GetLast("a"), Value::String("second"));
  EXPECT_FALSE(d->GetLast("z").has_value());
  auto elems = d->Elements();
  ASSERT_EQ(elems.size(), 3u);
  EXPECT_EQ(elems[0].first, "a");
  EXPECT_EQ(elems[1].first, "b");
  EXPECT_EQ(elems[2].second, Value::String("second"));
  auto c = elems[1].second.AsDocument().Get("c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->type(), Type::Array);
  EXPECT_EQ(c->AsArray(), std::vector<Value>{Value::Bool(true)});

  // Copies share the buffer; equality is by bytes.
  Document copy = *d;
  // Equal pointers show that copying the document did not copy its bytes.
  EXPECT_EQ(copy.data(), d->data());
  EXPECT_EQ(copy, *Document::FromBytes(d->bytes()));
  EXPECT_NE(*d, Document());
}

TEST(BsonCodecTest, EmptyDocument) {
  Document e;
  EXPECT_TRUE(e.empty());
  // A default document is already a valid encoding, not a null buffer: a four-byte length of 5 and
  // the closing zero.
  EXPECT_EQ(Bytes(e), (std::vector<uint8_t>{5, 0, 0, 0, 0}));
  EXPECT_EQ(e.ToJson(), "{ }");
  EXPECT_TRUE(e.Elements().empty());
  EXPECT_EQ(e, DocumentBuilder().Build());
  EXPECT_EQ(e, *Document::FromJson("{}"));
  EXPECT_EQ(Document::FromJson(R"({"v": {}})")->ToRelaxedJson(), "{ \"v\" : {  } }");
}

// A document over part of a larger buffer: nothing copied, and the buffer
// lives as long as the document.
TEST(BsonCodecTest, AliasKeepsItsOwnerAlive) {
  DocumentBuilder b;
  b.AppendString("s", "kept");
  const Document src = b.Build();
  // The eight spare bytes put the document away from the start of the allocation, so the alias has
  // to keep the owner and the data pointer separately.
  auto buf = std::make_shared<uint8_t[]>(src.size() + 8);
  std::memcpy(buf.get() + 8, src.data(), src.size());
  // Taken before buf is moved from, since buf.get() is null afterwards.
  const uint8_t* at = buf.get() + 8;
  // A weak pointer watches the buffer without keeping it alive, so it expires when the last owner
  // goes.
  std::weak_ptr<uint8_t[]> watch = buf;
  Document alias = Document::Alias(std::move(buf), at, src.size());
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(alias.data(), at);
  EXPECT_EQ(alias.Get("s"), Value::String("kept"));
  // The alias held the last reference after the move, so replacing it must free the buffer at
  // once.
  alias = Document();
  EXPECT_TRUE(watch.expired());
}

TEST(BsonCodecTest, FromBytesRefusesMalformedDocuments) {
  // The 14 bytes are: length at 0 to 3, type at 4, 'k' and its zero at 5 and 6, string length at 7
  // to 10, 'v' and its zero at 11 and 12, closing zero at 13. The edits below rely on these
  // offsets.
  const auto good = OneElement(Type::String, "k", BsonString("v"));
  // Shows that the base is accepted, so a refusal of an edited copy comes from the edit.
  ASSERT_TRUE(Document::FromBytes(good).has_value());
  // Each edit works on a fresh copy of good, so the cases do not affect one another.
  auto with = [&](auto change) {
    auto b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The two length cases differ in which side is wrong: the prefix says 15 over 14 bytes, or 14
  // over 15 bytes. The nested document claims 6 bytes but has 5, and the truncated int64 has 3 of
  // its 8.
  const std::vector<Case> cases = {
      {"no bytes", {}},
      {"shorter than a document", {5, 0, 0, 0}},
      {"length prefix larger than the bytes", with([](auto& b) { b[0] += 1; })},
      {"length prefix smaller than the bytes", with([](auto& b) { b.push_back(0); })},
      {"no terminating zero", with([](auto& b) { b.back() = 1; })},
      {"unknown element type", with([](auto& b) { b[4] = 0x42; })},
      {"string length past the end", with([](auto& b) { b[7] = 0x7f; })},
      {"string without its zero", with([](auto& b) { b[b.size() - 2] = 'x'; })},
      {"truncated element", OneElement(Type::Int64, "k", "\x01\x02\x03")},
      {"nested document with a bad length", OneElement(Type::Document, "k", LE32(6) + std::string(1, '\0'))},
      {"key without its zero", [] {
         // The length of 8 is right and the last byte is zero, but that one zero cannot end both
         // the key "kk" and the document.
         std::vector<uint8_t> b = {8, 0, 0, 0, 0x0A, 'k', 'k', 0};
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Document::FromBytes(c.bytes);
    ASSERT_FALSE(d.has_value());
    // Looks for the shared prefix, since the detail after it may differ from case to case.
    EXPECT_NE(d.error().Message().find("invalid BSON document"), std::string::npos) << d.error().Message();
  }
}

// A document `levels` deep: every level but the innermost holds one
// element "a" of type `t` whose value holds the next level; the innermost
// is {}. Built from the inside out, so meant for a few hundred levels.
std::vector<uint8_t> Nested(int levels, Type t) {
  // The innermost level is the five-byte empty document, so Nested(1, t) is just that and the loop
  // adds levels - 1 wrappers.
  std::string doc = LE32(5) + std::string(1, '\0');
  for (int i = 1; i < levels; ++i) {
    // Code with scope needs its own length and a code string around the scope. The 6 is the size
    // of BsonString("x"): 4 for the prefix, 'x' and its zero.
    std::string value = t == Type::CodeWScope ? LE32(uint32_t(4 + 6 + doc.size())) + BsonString("x") + doc : doc;
    auto wrapped = OneElement(t, "a", value);
    doc.assign(wrapped.begin(), wrapped.end());
  }
  return {doc.begin(), doc.end()};
}

// The driver's validation recurses once per level: a deep document is
// refused before it gets there (10,000 levels overflowed the stack). The
// document itself is level 1; documents, arrays and code scopes all count.
TEST(BsonCodecTest, FromBytesRefusesDocumentsNestedDeeperThanTheLimit) {
  const std::string tooDeep = "invalid BSON document: nested deeper than 200 levels";
  for (Type t : {Type::Document, Type::Array, Type::CodeWScope}) {
    SCOPED_TRACE(int(t));
    // 200 levels must pass and 201 must fail, which pins the limit exactly for each of the three
    // nesting types.
    auto atLimit = Document::FromBytes(Nested(200, t));
    ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Message();
    EXPECT_EQ(atLimit->size(), Nested(200, t).size());
    auto over = Document::FromBytes(Nested(201, t));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Message(), tooDeep);
  }
  // Ties the shared deep-document helper to Nested at a depth where both are cheap, before it is
  // used for the much deeper inputs below.
  ASSERT_EQ(testing::DeepDocument(200), Nested(200, Type::Document));
  for (size_t levels : {10'000, 200'000}) {
    SCOPED_TRACE(levels);
    auto d = Document::FromBytes(testing::DeepDocument(levels));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), tooDeep);
  }
  // Malformed bytes past the limit: refused either way, never read past.
  auto cut = testing::DeepDocument(10'000);
  // Dropping the last byte removes the outermost terminator and makes the outer length one too
  // large. The message is left unchecked because either reason for refusal is acceptable.
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(Document::FromBytes(cut).has_value());
}

TEST(BsonCodecTest, FromJsonRefusesBadInput) {
  // The fourth input is well-formed JSON and fails only because "x" is not a number, so extended
  // JSON values are checked too.
  for (const char* json : {"", "{", "{\"a\": }", "{\"a\": {\"$numberLong\": \"x\"}}", "not json"}) {
    SCOPED_TRACE(json);
    auto d = Document::FromJson(json);
    ASSERT_FALSE(d.has_value());
    EXPECT_FALSE(d.error().Message().empty());
  }
}

TEST(BsonCodecTest, ObjectIdHex) {
  // Upper and lower case digits are both accepted, while Hex prints lower case, so the text may
  // change in a round trip but the id does not.
  auto id = ObjectId::FromHex("0123456789ABCDEFabcdef00");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Hex(), "0123456789abcdefabcdef00");
  EXPECT_EQ(id->String(), "ObjectIdHex(\"0123456789abcdefabcdef00\")");
  EXPECT_EQ(id->bytes()[0], 0x01);
  EXPECT_EQ(id->bytes()[11], 0x00);
  EXPECT_EQ(ObjectId::FromHex(id->Hex()), id);
  // The bad inputs have 0, 23 and 25 characters, then 24 with a 'g' and 24 with a leading space,
  // so neither the length nor the digits alone decide.
  for (const char* bad : {"", "0123456789abcdefabcdef0", "0123456789abcdefabcdef000", "0123456789abcdefabcdef0g",
                          " 123456789abcdefabcdef00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsObjectIdHex(bad));
    EXPECT_FALSE(ObjectId::FromHex(bad).has_value());
  }
  EXPECT_EQ(ObjectId().Hex(), std::string(24, '0'));
  const ObjectId a = ObjectId::New(), b = ObjectId::New();
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsObjectIdHex(a.Hex()));
}

TEST(BsonCodecTest, ValueEqualityComparesTypeAndValue) {
  EXPECT_NE(Value::Int32(1), Value::Int64(1));
  EXPECT_NE(Value::Int64(1), Value::DateTime(1));
  EXPECT_NE(Value::Double(1), Value::Int32(1));
  // The text is the same in both, but a symbol is not a string, so the type must decide.
  EXPECT_NE(Value::String("a"), Value::Raw(Type::Symbol, BsonString("a")));
  // Both hold the same five bytes, which shows that equal contents are not enough.
  EXPECT_NE(Value::Doc(Document()), Value::Array(Document()));
  EXPECT_NE(Value::Raw(Type::Binary, "x"), Value::Raw(Type::Binary, "y"));
  EXPECT_EQ(Value::Raw(Type::MinKey, ""), Value::Raw(Type::MinKey, ""));
  EXPECT_EQ(Value(), Value::Null());
}

}  // namespace
}  // namespace vexno
