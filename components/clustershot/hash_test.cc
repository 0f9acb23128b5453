// The token hash against reference values.
#include <gtest/gtest.h>

#include <string>

#include "components/clustershot/clustershot.h"

namespace {

TEST(ClustershotHash, ReferenceValues) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 96354},
      {std::string(12, 'a'), 2546776334249644224},  // the longest ASCII text that does not wrap
      {std::string(13, 'a'), 5163090066900764577},  // wraps
      {"5f1e2d3c4b5a69788796a5b4", -1422855569564693465},
      {"\xFF", 65533},                       // no UTF-8 lead byte
      {"\xE2\x82\x61", 65008833},            // truncated sequence: two replacements, then "a"
      {"\xF0\x9F\x98\x80", 128512},          // U+1F600, four bytes
      {"\xC3\xA9", 0xE9},                    // U+00E9, two bytes
      {"\xC0\xAF", 65533LL * 31 + 65533},    // overlong "/": each byte replaced
      {"\xED\xA0\x80", (65533LL * 31 + 65533) * 31 + 65533},  // a surrogate
      {"\xF4\x90\x80\x80", ((65533LL * 31 + 65533) * 31 + 65533) * 31 + 65533},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(clustershot::hash(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(ClustershotToken, FieldsInOrderWithTheIdAndItsHash) {
  const std::string id = "5f1e2d3c4b5a69788796a5b4";
  vexno::Document token = clustershot::tokenForId(id);
  EXPECT_EQ(token.Keys(), (std::vector<std::string>{"ts", "ns", "op", "o", "h"}));
  EXPECT_EQ(token.Get("ts")->type(), vexno::Value::Type::Timestamp);
  EXPECT_EQ(token.Get("ts")->AsTimestamp().value, 0u);
  EXPECT_EQ(token.Get("ns")->AsString(), "");
  EXPECT_EQ(token.Get("op")->AsString(), "n");
  vexno::Document o = token.Get("o")->AsDocument();
  EXPECT_EQ(o.Keys(), std::vector<std::string>{"clustershotId"});
  EXPECT_EQ(o.Get("clustershotId")->AsString(), id);
  EXPECT_EQ(token.Get("h")->type(), vexno::Value::Type::Int64);
  EXPECT_EQ(token.Get("h")->AsInt64(), -1422855569564693465);
}

}  // namespace
