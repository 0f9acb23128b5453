// The meta information as the backup server receives it, against the Vexno
// test server.
#include "components/sync/meta_info.h"

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;

vexno_test::Bson B(const char* json) {
  auto b = vexno_test::FromJson(json);
  EXPECT_TRUE(b.has_value()) << json;
  return b.value_or(vexno_test::Bson());
}

class MetaInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexno_test::Options opts;
    opts.members = 1;
    opts.stamp_zero_timestamps = true;
    auto s = vexno_test::Server::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    auto session = vexno::Dial(
        vexno::DialInfo{.Addrs = {server->Address(0)}, .Direct = true, .Timeout = testsupport::kDialTimeout});
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    this->session = *session;
  }
  void TearDown() override { session.Close(); }

  // The meta information as the start request's body.
  std::string Body() {
    auto meta = initsync::allMetaInfo(session);
    EXPECT_TRUE(meta.has_value()) << meta.error().Text();
    if (!meta) return "";
    auto body = mothership::toJson(*meta);
    EXPECT_TRUE(body.has_value()) << body.error().Text();
    return body.value_or("");
  }

  std::unique_ptr<vexno_test::Server> server;
  vexno::Session session;
};

TEST_F(MetaInfoTest, OnlyLocalOrEmptyDatabasesGiveNoNamespaces) {
  server->AppendOplogEntry();  // "local" holds the oplog
  EXPECT_EQ(Body(), "{\"namespaces\":[]}\n");
}

TEST_F(MetaInfoTest, DescribesEveryCopiedCollectionExactly) {
  // Databases and collections are listed in byte order, whatever the order
  // of creation.
  ASSERT_TRUE(server->Insert("shop", "plain", B(R"({"_id": 1, "x": 1})")));
  ASSERT_TRUE(server->Insert("shop", "plain", B(R"({"_id": 2})")));
  auto made = session.DB("shop").Run(vexno::Document::FromJson(
      R"({"createIndexes": "plain", "indexes": [{"key": {"b": 1, "a": -1}, "name": "b_1_a_-1"}]})").value());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // Capped, collstats with a "max".
  ASSERT_TRUE(server->CreateCollection("shop", "capmax", true, 4096, 10));
  // Capped in the catalog, collstats without "max"; a double size truncated.
  ASSERT_TRUE(server->CreateCollection("shop", "capnomax", false, 0, 0, B(R"({"capped": true, "size": 4096.9})")));
  // A negative "max" leaves the key out.
  ASSERT_TRUE(server->CreateCollection("shop", "capneg", true, 8192, -1));
  // "capped" stored as a number; an unused option of another type fails nothing.
  ASSERT_TRUE(server->CreateCollection("shop", "capnum", false, 0, 0,
                                       B(R"({"capped": 1, "size": {"$numberLong": "512"}, "max": "many"})")));
  // Uncapped in the catalog although collstats would say otherwise: the
  // catalog decides.
  ASSERT_TRUE(server->CreateCollection("shop", "capzero", true, 1024, 5, B(R"({"capped": 0, "size": 1024})")));
  ASSERT_TRUE(server->Insert("admin", "system.users", B(R"({"_id": "u", "user": "u"})")));
  ASSERT_TRUE(server->Insert("admin", "system.js", B(R"({"_id": "f"})")));
  ASSERT_TRUE(server->Insert("admin", "system.profile", B(R"({"_id": 1})")));
  ASSERT_TRUE(server->Insert("admin", "system.version", B(R"({"_id": 1})")));
  ASSERT_TRUE(server->Insert("admin", "systemic", B(R"({"_id": 1})")));  // no dot: described
  ASSERT_TRUE(server->Insert("ab", "q\"u\\ote", B(R"({"_id": 1})")));
  // A collection without index documents.
  ASSERT_TRUE(server->Insert("noidx", "c", B(R"({"_id": 1})")));
  ASSERT_EQ(server->TruncateCollection("noidx", "system.indexes", 1), 1);

  const std::string idx = R"("indexes":[{"v":1,"key":{"_id":1},"name":"_id_","ns":")";
  std::string expected =
      R"({"namespaces":[)"
      R"({"count":1,)" + idx + R"(ab.q\"u\\ote"}],"ns":"ab.q\"u\\ote"},)" +
      R"({"count":1,)" + idx + R"(admin.system.js"}],"ns":"admin.system.js"},)" +
      R"({"count":1,)" + idx + R"(admin.system.users"}],"ns":"admin.system.users"},)" +
      R"({"count":1,)" + idx + R"(admin.systemic"}],"ns":"admin.systemic"},)" +
      R"({"count":1,"indexes":[],"ns":"noidx.c"},)"
      R"({"capped":{"isCapped":true,"max":10,"storageSize":4096},"count":0,)" + idx +
      R"(shop.capmax"}],"ns":"shop.capmax"},)"
      R"({"capped":{"isCapped":true,"storageSize":8192},"count":0,)" + idx + R"(shop.capneg"}],"ns":"shop.capneg"},)"
      R"({"capped":{"isCapped":true,"max":0,"storageSize":4096},"count":0,"indexes":[)"
      R"({"v":1,"key":{"_id":1},"name":"_id_","ns":"shop.capnomax"}],"ns":"shop.capnomax"},)"
      R"({"capped":{"isCapped":true,"max":0,"storageSize":512},"count":0,"indexes":[)"
      R"({"v":1,"key":{"_id":1},"name":"_id_","ns":"shop.capnum"}],"ns":"shop.capnum"},)"
      R"({"count":0,)" + idx + R"(shop.capzero"}],"ns":"shop.capzero"},)"
      R"({"count":2,)" + idx + R"(shop.plain"},{"v":1,"key":{"b":1,"a":-1},"name":"b_1_a_-1","ns":"shop.plain"}],)"
      R"("ns":"shop.plain"}]})"
      "\n";
  EXPECT_EQ(Body(), expected);
}

// Each collection is described by four requests, in this order: its count,
// its index documents, its catalog entry, its collstats.
TEST_F(MetaInfoTest, DescribesEachCollectionInAFixedOrderOfRequests) {
  ASSERT_TRUE(server->Insert("shop", "a", B(R"({"_id": 1})")));
  ASSERT_TRUE(server->Insert("shop", "b", B(R"({"_id": 1})")));
  server->ResetObservations();
  ASSERT_FALSE(Body().empty());
  std::vector<std::string> got;
  for (const auto& cmd : server->RecentCommands()) {
    if (cmd.db != "shop" || cmd.name == "listCollections") continue;
    auto body =
        vexno::Document::FromBytes(std::span(reinterpret_cast<const uint8_t*>(cmd.body.data()), cmd.body.size()));
    ASSERT_TRUE(body.has_value());
    auto target = body->Get(cmd.name);
    got.push_back(cmd.name + " " + (target ? target->AsString() : "?"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"count a", "find system.indexes", "find system.namespaces", "collstats a",
                                           "count b", "find system.indexes", "find system.namespaces", "collstats b"}));
}

}  // namespace
