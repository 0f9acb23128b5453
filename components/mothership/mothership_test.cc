// The client record: construction, masking, the common query, the reply
// convention and the JSON body writer.
#include "components/mothership/mothership.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "components/mothership/test_helpers.h"

namespace mothership {
namespace {

using testing::kKey;

// Error texts can go on with more lines after the message, so the tests compare only the part
// before the first newline. A text without a newline comes back whole, because `find` then gives
// npos and `substr` takes everything.
std::string firstLine(const scrivel::Error& e) { return e.Text().substr(0, e.Text().find('\n')); }

// The rows with several bad inputs pin the order of the checks: with key, hostname and flag all
// empty, only the key is reported. The flag rows show that neither case nor spaces are normalised,
// so "tRUE" and "true " are both refused.
TEST(NewMothershipTest, ChecksInOrderAndBuildsBaseUri) {
  struct Case {
    std::string key, host, https;
    std::string wantBase;  // "" when an error is expected
    std::string wantErr;
  } cases[] = {
      {"k", "backup.example:8080", "True", "https://backup.example:8080", ""},
      {"k", "backup.example", "1", "https://backup.example", ""},
      {"k", "backup.example", "t", "https://backup.example", ""},
      {"k", "backup.example", "TRUE", "https://backup.example", ""},
      {"k", "h:1", "false", "http://h:1", ""},
      {"k", "h:1", "F", "http://h:1", ""},
      {"k", "h:1", "0", "http://h:1", ""},
      {"", "", "", "", "Empty API Key"},
      {"", "h", "true", "", "Empty API Key"},
      {"k", "", "true", "", "Empty hostname"},
      {"k", "h", "yes", "", "Couldn't parse `useHttpsStr`: yes Err: "},
      {"k", "h", "on", "", "Couldn't parse `useHttpsStr`: on Err: "},
      {"k", "h", "", "", "Couldn't parse `useHttpsStr`:  Err: "},
      {"k", "h", "true ", "", "Couldn't parse `useHttpsStr`: true  Err: "},
      {"k", "h", "tRUE", "", "Couldn't parse `useHttpsStr`: tRUE Err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "|" + c.host + "|" + c.https);
    auto m = Mothership::NewMothership(c.key, c.host, c.https);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      EXPECT_EQ((*m)->baseUri(), c.wantBase);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(m.error().IsStack());
      // Only the start is compared, since the wording of the cause after "Err: " is left open by
      // the table.
      EXPECT_TRUE(firstLine(m.error()).starts_with(c.wantErr)) << m.error().Text();
      // These two errors carry no cause, so the whole message must match; the prefix check above
      // would let extra text through.
      if (c.wantErr == "Empty API Key" || c.wantErr == "Empty hostname") {
        EXPECT_EQ(m.error().Message(), c.wantErr);
      }
    }
  }
}

// A 3-character key and a 28-character key must give the same mask, so the masked text does not
// show how long the key is.
TEST(MaskApiKeyTest, ReplacesEveryOccurrenceWithAFixedMask) {
  auto a = *Mothership::NewMothership("abc", "h", "false");
  auto b = *Mothership::NewMothership("a-much-longer-key-0123456789", "h", "false");
  // The adjacent pair "abcabc" gives two masks in a row; neighbouring matches are not merged into
  // one.
  EXPECT_EQ(a->MaskApiKey("x/abc/y?abcabc"), "x/" + std::string(Mothership::kMask) + "/y?" +
                                                 std::string(Mothership::kMask) + std::string(Mothership::kMask));
  EXPECT_EQ(b->MaskApiKey("/a-much-longer-key-0123456789/"), "/" + std::string(Mothership::kMask) + "/");
  EXPECT_EQ(a->MaskApiKey("nothing here"), "nothing here");
  EXPECT_EQ(a->MaskApiKey(""), "");
  // From the left, without overlaps.
  auto aa = *Mothership::NewMothership("aa", "h", "false");
  // Matches are taken at offsets 0 and 2, which leaves the single "a" at offset 4 as it was.
  EXPECT_EQ(aa->MaskApiKey("aaaaa"), std::string(Mothership::kMask) + std::string(Mothership::kMask) + "a");
}

TEST(ParamsTest, SameForEveryRequestOfTheRun) {
  std::string p = params();
  EXPECT_EQ(p, "ah=" + hostname() + "&sk=" + sessionId().Hex() + "&av=v20130701.2");
  // A second call must give the same text, so the session id in `sk` may not be made afresh for
  // each request.
  EXPECT_EQ(p, params());
  EXPECT_EQ(sessionId().Hex().size(), 24u);
  // The cast is needed because `isdigit` is undefined for a negative `char`. Upper-case hex digits
  // would fail this check.
  for (char c : sessionId().Hex()) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
  EXPECT_FALSE(localHostname().empty());
}

// Reading stops after the first JSON value, so trailing text, or even a second object with another
// status, does not matter. A bare `null` counts as an object without members and fails on its
// status, while an array or a string fails as a parse error.
TEST(JsonFromRespTest, ReplyConvention) {
  auto m = *Mothership::NewMothership(kKey, "h", "false");
  const std::string key = kKey;
  struct Case {
    std::string body;
    long status;
    std::string wantErr;  // "" for success; else the expected start of the text
  } cases[] = {
      {R"({"status":"OK"})", 200, ""},
      {R"({"status":"OK","x":[1,2]})", 500, ""},
      {R"(  {"status":"OK"} and then some text)", 200, ""},
      {R"({"status":"OK"}{"status":"no"})", 200, ""},
      {"", 200, "Error parsing JSON. Response:  Err: "},
      {"<html>Bad gateway</html>", 200, "Error parsing JSON. Response: <html>Bad gateway</html> Err: "},
      {"[1,2]", 200, "Error parsing JSON. Response: [1,2] Err: "},
      {"\"OK\"", 200, "Error parsing JSON. Response: \"OK\" Err: "},
      {"null", 200, "Expected `status`: `OK`. Received: `<nil>` Message: `<nil>`"},
      {"{}", 200, "Expected `status`: `OK`. Received: `<nil>` Message: `<nil>`"},
      {R"({"status":"ok","message":"lower case"})", 200, "Expected `status`: `OK`. Received: `ok` Message: `lower case`"},
      {R"({"status":"ERROR","message":{"code":7}})", 200,
       "Expected `status`: `OK`. Received: `ERROR` Message: `{\"code\":7}`"},
      {R"({"status":1,"message":null})", 200, "Expected `status`: `OK`. Received: `1` Message: `<nil>`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh response for each row keeps `BodyError` empty, so only the body and the status code
    // vary.
    HttpResponse r;
    r.StatusCode = c.status;
    r.Body = c.body;
    auto reply = m->jsonFromResp(r);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(reply.Err.ok()) << reply.Err.Text();
      EXPECT_EQ(reply.Object["status"], "OK");
    } else {
      EXPECT_TRUE(firstLine(reply.Err).starts_with(c.wantErr)) << reply.Err.Text();
      EXPECT_TRUE(reply.Err.IsStack());
    }
  }
  // A status failure returns the object too.
  HttpResponse withObject;
  withObject.Body = R"({"status":"ERROR","message":{"code":7}})";
  EXPECT_EQ(m->jsonFromResp(withObject).Object["message"]["code"], 7);

  // A reply body that quotes the key is shown masked.
  HttpResponse r;
  // The key can reach an error by two routes, both tried here: quoted from a body that is not
  // JSON, and through the "message" of a well-formed reply.
  r.Body = "no JSON for " + key;
  auto reply = m->jsonFromResp(r);
  EXPECT_EQ(reply.Err.Text().find(key), std::string::npos);
  EXPECT_NE(reply.Err.Text().find("no JSON for " + std::string(Mothership::kMask)), std::string::npos);
  r.Body = R"({"status":"no","message":"bad key )" + key + "\"}";
  reply = m->jsonFromResp(r);
  EXPECT_EQ(reply.Err.Text().find(key), std::string::npos);
  // Nesting: values nested deeper than 200 levels (the reply object
  // included) are refused, not written out recursively when the error
  // quotes them.
  auto nested = [](const std::string& status, int arrays) {
    // The reply object adds one level to the arrays, so 199 arrays make a depth of exactly 200,
    // the deepest accepted, and 200 arrays make 201.
    return R"({"status":")" + status + R"(","message":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  r.Body = nested("no", 199);
  reply = m->jsonFromResp(r);
  EXPECT_TRUE(firstLine(reply.Err).starts_with("Expected `status`: `OK`. Received: `no` Message: `[[[["))
      << firstLine(reply.Err).substr(0, 80);
  r.Body = nested("OK", 199);
  EXPECT_TRUE(m->jsonFromResp(r).Err.ok());
  // Even a reply whose status is "OK" is refused for its depth, because parsing fails before the
  // status is looked at. The 500000 case is deep enough that a recursive walk could exhaust the
  // stack.
  for (std::string status : {"OK", "no"}) {
    for (int arrays : {200, 500000}) {
      r.Body = nested(status, arrays);
      reply = m->jsonFromResp(r);
      EXPECT_TRUE(firstLine(reply.Err).starts_with(R"(Error parsing JSON. Response: {"status":")" + status))
          << firstLine(reply.Err).substr(0, 80);
      EXPECT_TRUE(firstLine(reply.Err).ends_with(" Err: exceeded max depth")) << arrays;
    }
  }
  // A body that could not be read.
  r.Body = "{\"sta";
  // A read error takes precedence over the body: the truncated JSON is neither parsed nor quoted,
  // and the error names the transfer failure alone.
  r.BodyError = "transfer closed with 10 bytes remaining";
  reply = m->jsonFromResp(r);
  EXPECT_EQ(firstLine(reply.Err), "Error reading `response.Body`. Err: transfer closed with 10 bytes remaining");
}

// A marshaler that hands back a fixed text unchecked, or fails on request, so that the tests can
// feed `toJson` both valid and broken JSON.
class OwnJson final : public JsonMarshaler {
 public:
  explicit OwnJson(std::string text, bool fail = false) : text_(std::move(text)), fail_(fail) {}
  std::expected<std::string, scrivel::Error> MarshalJSON() const override {
    if (fail_) return std::unexpected(scrivel::NewStackError("Failed to json encode a bson.D value. Err: boom"));
    return text_;
  }

 private:
  std::string text_;
  bool fail_;
};

TEST(ToJsonTest, SortedCompactWithOwnTextsInserted) {
  BodyObject capped{{"storageSize", int64_t(4096)}, {"isCapped", true}, {"max", int64_t(0)}};
  BodyObject entry{{"ns", "db.c"},
                   {"count", int64_t(3)},
                   {"indexes", BodyArray{std::make_shared<OwnJson>(R"({"v": 1, "key": {"b": 1, "a": -1}, "name": "b 1"})")}},
                   {"capped", capped}};
  // The members are expected in byte order: "Z" (0x5A) before the lower-case names, and the
  // two-byte UTF-8 name, starting with 0xC3, last and unescaped.
  BodyObject meta{{"namespaces", BodyArray{entry}}, {"Z", nullptr}, {"a", 1.5}, {"\xc3\xa9", "\"q\"\n"}};
  auto text = toJson(meta);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  // The inserted index text loses the spaces between its tokens but keeps its own member order (v,
  // key, name; b before a) and the space inside "b 1". Only the members of body objects are
  // sorted, and one newline ends the whole text.
  EXPECT_EQ(*text,
            "{\"Z\":null,\"a\":1.5,\"namespaces\":[{\"capped\":{\"isCapped\":true,\"max\":0,\"storageSize\":4096},"
            "\"count\":3,\"indexes\":[{\"v\":1,\"key\":{\"b\":1,\"a\":-1},\"name\":\"b 1\"}],\"ns\":\"db.c\"}],"
            "\"\xc3\xa9\":\"\\\"q\\\"\\n\"}\n");
  EXPECT_EQ(*toJson({}), "{}\n");

  // Values that have no JSON form, or whose own text is not exactly one complete JSON value: two
  // objects in a row are refused just like a truncated one.
  struct Bad {
    BodyValue value;
    std::string cause;
  } bad[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {BodyValue(std::make_shared<OwnJson>("{\"a\": 1} {\"b\": 2}")), "invalid JSON"},
      {BodyValue(std::make_shared<OwnJson>("{\"a\": ")), "invalid JSON"},
      {BodyValue(std::make_shared<OwnJson>("", true)), "Failed to json encode a bson.D value. Err: boom"},
  };
  for (const auto& b : bad) {
    // The bad value sits in an array inside an object, so its failure has to travel up through
    // both levels and fail the whole call.
    auto r = toJson(BodyObject{{"x", BodyArray{b.value}}});
    ASSERT_FALSE(r.has_value()) << b.cause;
    EXPECT_TRUE(r.error().Text().starts_with("Error encoding bson to bytes. Err: ")) << r.error().Text();
    // The cause is searched for anywhere in the text, because the wording around it is not fixed
    // here.
    EXPECT_NE(r.error().Text().find(b.cause), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace mothership
