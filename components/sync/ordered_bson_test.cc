// OrderedBson's JSON text, alone and as the request-body writer inserts it.
#include "components/sync/ordered_bson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A function that returns a value cannot use ASSERT, so bad JSON is reported here and an empty
// document lets the table go on.
vexno::Document Doc(const char* json) {
  auto d = vexno::Document::FromJson(json);
  EXPECT_TRUE(d.has_value()) << json;
  return d ? *d : vexno::Document();
}

// Each case is checked three ways: MarshalJSON's own text, the same value inside a request body,
// and the way back to BSON.
TEST(OrderedBsonTest, MarshalJSONKeepsStoredOrderAtEveryLevel) {
  struct Case {
    const char* name;
    vexno::Document doc;
    const char* marshal;  // MarshalJSON's own text
    const char* body;     // as the request-body writer inserts it
  };
  // The two texts of a case differ in blanks between tokens alone; those inside the string "a b"
  // stay. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would change if the
  // integer passed through one. The timestamp goes in as t, i and comes out as i, t: stored order
  // is kept for documents, not inside the extended JSON wrappers.
  const Case cases[] = {
      {"empty", vexno::Document(), "{}", "{}"},
      {"index document, key pattern b then a",
       Doc(R"({"v": 1, "key": {"b": 1, "a": -1}, "ns": "db.c", "name": "b_1_a_-1"})"),
       R"({"v": 1, "key": {"b": 1, "a": -1}, "ns": "db.c", "name": "b_1_a_-1"})",
       R"({"v":1,"key":{"b":1,"a":-1},"ns":"db.c","name":"b_1_a_-1"})"},
      {"names with a quote and a backslash, string with blanks kept",
       Doc(R"({"q\"x": "a b", "back\\slash": true, "z": null})"),
       R"({"q\"x": "a b", "back\\slash": true, "z": null})", R"({"q\"x":"a b","back\\slash":true,"z":null})"},
      {"numbers: int64 exact, doubles shortest",
       Doc(R"({"l": {"$numberLong": "9007199254740993"}, "n": {"$numberLong": "-9223372036854775808"},
               "one": {"$numberDouble": "1.0"}, "half": 4096.9, "big": {"$numberDouble": "1e300"}})"),
       R"({"l": 9007199254740993, "n": -9223372036854775808, "one": 1, "half": 4096.9, "big": 1e+300})",
       R"({"l":9007199254740993,"n":-9223372036854775808,"one":1,"half":4096.9,"big":1e+300})"},
      {"arrays, documents inside arrays in order",
       Doc(R"({"a": [3, {"y": 1, "x": 2}, [], "s"]})"), R"({"a": [3,{"y": 1, "x": 2},[],"s"]})",
       R"({"a":[3,{"y":1,"x":2},[],"s"]})"},
      {"other kinds as canonical extended JSON",
       Doc(R"({"o": {"$oid": "0123456789abcdef01234567"}, "d": {"$date": {"$numberLong": "5"}},
               "t": {"$timestamp": {"t": 7, "i": 2}}, "m": {"$minKey": 1}})"),
       R"({"o": {"$oid":"0123456789abcdef01234567"}, "d": {"$date":{"$numberLong":"5"}}, "t": {"$timestamp":{"i":2,"t":7}}, "m": {"$minKey":1}})",
       R"({"o":{"$oid":"0123456789abcdef01234567"},"d":{"$date":{"$numberLong":"5"}},"t":{"$timestamp":{"i":2,"t":7}},"m":{"$minKey":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ob = std::make_shared<initsync::OrderedBson>(initsync::OrderedBson::FromDocument(c.doc));
    auto text = ob->MarshalJSON();
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(*text, c.marshal);
    auto body = mothership::toJson(mothership::BodyObject{{"x", ob}});
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(*body, std::string(R"({"x":)") + c.body + "}\n");
    EXPECT_EQ(ob->ToDocument(), c.doc);
  }
}

// A value that cannot be written has to fail the whole document and the request body that holds
// it, not leave a gap in the text.
TEST(OrderedBsonTest, ValuesWithoutJsonFormFailTheMarshalAndTheBody) {
  vexno::DocumentBuilder deep;
  vexno::Document nested = vexno::DocumentBuilder().AppendInt32("x", 1).Build();
  // The innermost document is one level and each pass wraps another around it: 1 + 1000 = 1001
  // levels, one more than allowed.
  for (int i = 0; i < initsync::kMaxJsonDepth; ++i)
    nested = vexno::DocumentBuilder().AppendDocument("n", nested).Build();
  struct Case {
    const char* name;
    vexno::Document doc;
    const char* cause;
  };
  const Case cases[] = {
      {"NaN", vexno::DocumentBuilder().Append("w", vexno::Value::Double(std::nan(""))).Build(), "NaN"},
      {"infinity inside a nested document",
       vexno::DocumentBuilder()
           .AppendDocument("k", vexno::DocumentBuilder()
                                    .Append("w", vexno::Value::Double(-std::numeric_limits<double>::infinity()))
                                    .Build())
           .Build(),
       "-Inf"},
      {"nesting deeper than the limit", nested, "nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ob = std::make_shared<initsync::OrderedBson>(initsync::OrderedBson::FromDocument(c.doc));
    auto text = ob->MarshalJSON();
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().IsStack());
    // rfind with position 0 can match at the start only, so this tests for a prefix.
    EXPECT_EQ(text.error().Message().rfind("Failed to json encode a bson.D value. Err: ", 0), 0u)
        << text.error().Message();
    EXPECT_NE(text.error().Message().find(c.cause), std::string::npos) << text.error().Message();
    auto body = mothership::toJson(mothership::BodyObject{{"x", ob}});
    ASSERT_FALSE(body.has_value());
    // The body writer puts its own prefix in front and keeps MarshalJSON's message inside.
    EXPECT_EQ(body.error().Message().rfind("Error encoding bson to bytes. Err: ", 0), 0u) << body.error().Message();
    EXPECT_NE(body.error().Message().find("Failed to json encode a bson.D value."), std::string::npos);
  }
  // One level less than the limit is written.
  auto ok = initsync::OrderedBson::FromDocument(nested.Get("n")->AsDocument()).MarshalJSON();
  // Taking off the outer "n" leaves 1000 levels, exactly the limit, which still passes.
  EXPECT_TRUE(ok.has_value());
}

TEST(OrderedBsonTest, MapKeepsTheLaterOfRepeatedNames) {
  // The list may hold a name twice: "a" is 1, then 3, so the map has two entries and keeps 3.
  initsync::OrderedBson ob({{"a", vexno::Value::Int32(1)}, {"b", vexno::Value::Int32(2)}, {"a", vexno::Value::Int32(3)}});
  auto m = ob.Map();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a"), vexno::Value::Int32(3));
  EXPECT_EQ(m.at("b"), vexno::Value::Int32(2));
}

}  // namespace
