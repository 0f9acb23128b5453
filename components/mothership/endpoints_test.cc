// Every endpoint on the wire: method, path, query, body, headers; the reply
// convention per operation; transport failures and masking.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "components/mothership/test_helpers.h"

namespace mothership {
namespace {

using namespace testing;
using Fault = testsupport::Fault;

std::string firstLine(const scrivel::Error& e) { return e.Text().substr(0, e.Text().find('\n')); }

// The views stand for tasks under way, with their ids and a logger. The three loggers share one
// RecordingAppender, so a test can read the records of different tasks in the order in which they
// were written.
class EndpointsTest : public ClientFixture {
 public:
  // The id is given in upper-case digits while the paths below expect lower case, so the URL must
  // be written from the parsed id and not from this text.
  SyncView Sync() {
    return SyncView{"rs-1", *vexno::ObjectId::FromHex("5A0B1C2D3E4F5A6B7C8D9E0F"), StartPos(), scrivel::Logger("agent.sync.x", {rec})};
  }
  FetchView Fetch() { return FetchView{"sync-abc", "fetch-1", scrivel::Logger("agent.fetch.x", {rec})}; }
  ClustershotView Shot() { return ClustershotView{"cl-1", "snap-1", scrivel::Logger("agent.clustershot.cl-1", {rec})}; }
  // The timestamp keeps seconds in the high 32 bits and a counter in the low 32, so this position
  // reads 100:5 in a URL, with 7 as its hash. EndPos reads 300:1 with hash -9, the sign showing
  // that hashes travel as signed numbers.
  static slice::OplogID StartPos() { return slice::OplogID{(int64_t(100) << 32) | 5, 7}; }
  static slice::OplogID EndPos() { return slice::OplogID{(int64_t(300) << 32) | 1, -9}; }

  std::shared_ptr<RecordingAppender> rec = std::make_shared<RecordingAppender>();
};

// One operation and the request it must give. The call takes the fixture too, for the rows that
// need a view. queryPrefix is what stands before the common parameters; the loop adds Params() to
// it.
struct Wire {
  std::string name;
  std::function<scrivel::Error(EndpointsTest&, Mothership&)> call;
  std::string method, path, queryPrefix, body;
  std::string contentType;  // "" when none is sent
};

// Runs each row once against the test server and compares the recorded request field by field.
// Paths are compared as sent, so the escaping counts: "db.my coll$/x" must arrive as
// db.my+coll%24%2Fx, its slash escaped so that the namespace stays one path segment.
TEST_F(EndpointsTest, EveryRequestOnTheWire) {
  const std::string K = kKey;
  const std::string json = "application/json; charset=UTF-8", text = "text/plain; charset=UTF-8";
  // The second argument gives the start of the range: its position 100:5 comes first in the path,
  // while the last entry gives the end 200:9 and the hash -3. After them come the entry count, 2,
  // and the size before compression.
  auto oplog = MakeSlice({Entry(150, 1, 11), Entry(200, 9, -3)}, Entry(100, 5, 7));
  auto emptyOplog = MakeSlice({}, Entry(100, 5, -7));
  // The third argument is the slice number and comes before the entry count in the path: 3/2 here,
  // 0/2 for the fetch slice, so that number 0 is seen to be sent and not left out.
  auto syncSlice = MakeSlice({Entry(1, 1, 1), Entry(1, 2, 2)}, nullptr, 3);
  auto fetchSlice = MakeSlice({Entry(1, 1, 1), Entry(1, 2, 2)}, nullptr, 0);
  // The expected form body follows from this record: the 999 ms are dropped (1372669503000), the
  // prefix has its space turned into '+', and the formatted text is split at the line break,
  // "first line" becoming the message and "second", without its tab, the throwable.
  auto log = std::make_shared<scrivel::Log>(scrivel::Log{"agent.sync.rs 1", scrivel::Level::Warn, "components/x/y.cc", 12,
                                                         std::chrono::system_clock::from_time_t(1372669503) + 999ms,
                                                         "first %v\n\tsecond", {scrivel::Arg("line")}});
  // In these rows a POST names its content type even when the body is empty, and a PUT sends none,
  // not even for a slice.
  std::vector<Wire> cases = {
      {"GetConfJson", [](auto&, Mothership& m) { return ErrOf(m.GetConfJson()); }, "GET",
       "/backup/conf/v2/" + K, "", "", ""},
      {"PushOplogSlice", [&](auto&, Mothership& m) { return m.PushOplogSlice("rs-1", oplog); }, "PUT",
       "/backup/oplog/v2/slice/" + K + "/rs-1/100:5/200:9/-3/2/" + std::to_string(oplog.UnzippedSize),
       "encoding=snappy&", oplog.Bytes, ""},
      // A slice without entries names its first document twice, with 0 entries and 0 bytes.
      {"PushOplogSlice empty", [&](auto&, Mothership& m) { return m.PushOplogSlice("rs-1", emptyOplog); }, "PUT",
       "/backup/oplog/v2/slice/" + K + "/rs-1/100:5/100:5/-7/0/0", "encoding=snappy&", emptyOplog.Bytes, ""},
      {"UnknownOplogID", [](auto&, Mothership& m) { return m.UnknownOplogID("rs-1"); }, "PUT",
       "/backup/rollback/v2/unknownOplogID/" + K + "/rs-1", "", "", ""},
      {"CommonPointFound",
       [](auto&, Mothership& m) { return m.CommonPointFound("rs-1", slice::OplogID{(int64_t(5) << 32) | 6, -42}); },
       "PUT", "/backup/rollback/v2/commonPointFound/" + K + "/rs-1/5:6/-42", "", "", ""},
      {"ResyncRequired", [](auto&, Mothership& m) { return m.ResyncRequired("rs-1"); }, "POST",
       "/backup/conf/v2/resync/" + K + "/rs-1", "", "", text},
      {"PostSync",
       [](auto&, Mothership& m) {
         // The newline after the object is part of the body and counts in Content-Length: the
         // object is 17 characters, so 18 bytes go out.
         return ErrOf(m.PostSync("rs-1", StartPos(), BodyObject{{"namespaces", BodyArray{}}}));
       },
       "POST", "/backup/sync/v2/start/" + K + "/rs-1/100:5", "", "{\"namespaces\":[]}\n", json},
      {"PushSyncSlice", [&](EndpointsTest& t, Mothership& m) { return m.PushSyncSlice(t.Sync(), "db.my coll$/x", syncSlice); },
       "PUT", "/backup/sync/v2/slice/" + K + "/rs-1/5a0b1c2d3e4f5a6b7c8d9e0f/db.my+coll%24%2Fx/100:5/3/2",
       "encoding=snappy&", syncSlice.Bytes, ""},
      {"EndSync", [](EndpointsTest& t, Mothership& m) { return m.EndSync(t.Sync(), EndPos()); }, "POST",
       "/backup/sync/v2/end/" + K + "/rs-1/5a0b1c2d3e4f5a6b7c8d9e0f/300:1", "", "", json},
      {"PostMissingDocs",
       [](auto&, Mothership& m) { return ErrOf(m.PostMissingDocs("sync-abc", StartPos())); }, "POST",
       "/backup/sync/v2/startMissingDocs/" + K + "/sync-abc/100:5", "", "", json},
      {"PushMissingDocsSlice",
       [&](EndpointsTest& t, Mothership& m) { return m.PushMissingDocsSlice(t.Fetch(), "db.c d", fetchSlice); }, "PUT",
       "/backup/sync/v2/missingDocsSlice/" + K + "/sync-abc/fetch-1/db.c+d/0/2", "encoding=snappy&", fetchSlice.Bytes,
       ""},
      {"FinishMissingDocs", [](EndpointsTest& t, Mothership& m) { return m.FinishMissingDocs(t.Fetch(), EndPos()); },
       "POST", "/backup/sync/v2/endMissingDocs/" + K + "/sync-abc/fetch-1/300:1/-9", "", "", json},
      {"PostClustershot", [](auto&, Mothership& m) { return ErrOf(m.PostClustershot("cl-1")); },
       "POST", "/backup/clustershot/v2/start/" + K + "/cl-1", "", "", json},
      {"FinishClustershot", [](EndpointsTest& t, Mothership& m) { return m.FinishClustershot(t.Shot()); }, "POST",
       "/backup/clustershot/v2/end/" + K + "/cl-1/snap-1", "", "", json},
      {"BalancerUnstoppable", [](EndpointsTest& t, Mothership& m) { return m.BalancerUnstoppable(t.Shot()); }, "POST",
       "/backup/clustershot/v2/failed/" + K + "/cl-1/snap-1", "", "balancerStopFailure=true", text},
      {"FailedClustershot",
       [](EndpointsTest& t, Mothership& m) { return m.FailedClustershot(t.Shot(), {"shard a", "cfg&1=2", "x/y"}); },
       "POST", "/backup/clustershot/v2/failed/" + K + "/cl-1/snap-1", "",
       "failed_0=shard+a&failed_1=cfg%261%3D2&failed_2=x%2Fy", text},
      {"FailedClustershot empty", [](EndpointsTest& t, Mothership& m) { return m.FailedClustershot(t.Shot(), {}); },
       "POST", "/backup/clustershot/v2/failed/" + K + "/cl-1/snap-1", "", "", text},
      {"Append", [&](auto&, Mothership& m) { return m.Append(log); }, "POST", "/backup/agentlog/v2/log/" + K, "",
       "timestamp=1372669503000&level=warn&thread=components/x/y.cc:12&logger=agent.sync.rs+1&message=first+line"
       "&throwable=second",
       text},
  };
  server.SetConf(K, {{"isPrimary", true}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the request of the row before, so that the count of one below is about this call
    // alone and would expose a retry or a second request.
    server.ClearRecords();
    scrivel::Error err = c.call(*this, *client);
    EXPECT_TRUE(err.ok()) << err.Text();
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.Query, c.queryPrefix + Params());
    EXPECT_EQ(r.Body, c.body);
    if (c.contentType.empty()) {
      EXPECT_FALSE(r.Header("Content-Type").has_value()) << *r.Header("Content-Type");
    } else {
      EXPECT_EQ(r.Header("Content-Type").value_or(""), c.contentType);
    }
    if (c.method != "GET") {
      // A PUT or POST without a body must still say Content-Length: 0; "none" stands in for an
      // absent header, as no number can equal it.
      EXPECT_EQ(r.Header("Content-Length").value_or("none"), std::to_string(c.body.size()));
    }
    // Headers that HTTP libraries tend to add unasked. Expect would ask the server for an interim
    // answer before the body is sent, and Transfer-Encoding would take the place of the
    // Content-Length checked above.
    EXPECT_FALSE(r.Header("User-Agent").has_value());
    EXPECT_FALSE(r.Header("Cookie").has_value());
    EXPECT_FALSE(r.Header("Expect").has_value());
    EXPECT_FALSE(r.Header("Transfer-Encoding").has_value());
    EXPECT_EQ(r.Header("Accept-Encoding").value_or(""), "gzip");
    EXPECT_EQ(r.ApiKey, K);
  }
  EXPECT_TRUE(Notices().empty());
  for (const auto& s : server.Slices()) EXPECT_FALSE(s.Rejected) << s.RejectReason;
}

TEST_F(EndpointsTest, TaskLogRecordsWrittenBeforeSending) {
  // The server is unreachable: every record is still written, and first.
  auto dead = Make(kKey, DeadAddress());
  // Number 4 turns up as "Slice #4" in the expected messages, where the namespace appears as
  // given, "db.a b", not escaped as in a URL.
  auto s = MakeSlice({Entry(1, 1, 1)}, nullptr, 4);
  EXPECT_FALSE(dead->PushSyncSlice(Sync(), "db.a b", s).ok());
  EXPECT_FALSE(dead->EndSync(Sync(), EndPos()).ok());
  EXPECT_FALSE(dead->PushMissingDocsSlice(Fetch(), "db.c$d", s).ok());
  EXPECT_FALSE(dead->FinishMissingDocs(Fetch(), EndPos()).ok());
  EXPECT_FALSE(dead->FinishClustershot(Shot()).ok());
  EXPECT_FALSE(dead->BalancerUnstoppable(Shot()).ok());
  EXPECT_FALSE(dead->FailedClustershot(Shot(), {"shard a", "c&d"}).ok());
  EXPECT_FALSE(dead->FailedClustershot(Shot(), {}).ok());
  // In the order of the calls above, since the three loggers share one appender. The failure names
  // are joined by a blank, so "shard a" and "c&d" print as [shard a c&d], and an empty list prints
  // as [].
  struct Want {
    scrivel::Level level;
    std::string prefix, message;
  } want[] = {
      {scrivel::Level::Debug, "agent.sync.x",
       "Pushing sync slice. Sync ID: ObjectIdHex(\"5a0b1c2d3e4f5a6b7c8d9e0f\") Namespace: db.a b Slice #4"},
      {scrivel::Level::Info, "agent.sync.x", "Ending sync. ID: ObjectIdHex(\"5a0b1c2d3e4f5a6b7c8d9e0f\")"},
      {scrivel::Level::Debug, "agent.fetch.x", "Pushing fetch slice. Task ID: fetch-1 Namespace: db.c$d Slice #4"},
      {scrivel::Level::Info, "agent.fetch.x", "Finishing fetch. Task ID: fetch-1"},
      {scrivel::Level::Info, "agent.clustershot.cl-1", "Finishing clustershot."},
      {scrivel::Level::Info, "agent.clustershot.cl-1", "Can't stop the balancer."},
      {scrivel::Level::Info, "agent.clustershot.cl-1", "Failed clustershot. Failures: [shard a c&d]"},
      {scrivel::Level::Info, "agent.clustershot.cl-1", "Failed clustershot. Failures: []"},
  };
  auto logs = rec->logs();
  ASSERT_EQ(logs.size(), std::size(want));
  for (size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i]->Level, want[i].level);
    EXPECT_EQ(logs[i]->Prefix, want[i].prefix);
    EXPECT_EQ(logs[i]->Message(), want[i].message);
    // Records carry the source file of the logging call, so these must be written in the client
    // itself and not by a helper elsewhere.
    EXPECT_EQ(logs[i]->Filename, "components/mothership/mothership.cc");
  }
}

TEST_F(EndpointsTest, StatusDecidesUnderAnyHttpCode) {
  // "OK" under HTTP 500 succeeds; anything else under HTTP 200 fails, after
  // one request, with no retry.
  std::vector<std::pair<std::string, std::function<scrivel::Error()>>> ops = {
      {"oplog/v2/slice", [&] { return client->PushOplogSlice("rs", MakeSlice({}, Entry(1, 1, 1))); }},
      {"unknownOplogID", [&] { return client->UnknownOplogID("rs"); }},
      {"commonPointFound", [&] { return client->CommonPointFound("rs", StartPos()); }},
      {"resync", [&] { return client->ResyncRequired("rs"); }},
      {"sync/v2/start", [&] { return ErrOf(client->PostSync("rs", StartPos(), {})); }},
      {"sync/v2/slice", [&] { return client->PushSyncSlice(Sync(), "d.c", MakeSlice({})); }},
      {"sync/v2/end/", [&] { return client->EndSync(Sync(), EndPos()); }},
      {"startMissingDocs", [&] { return ErrOf(client->PostMissingDocs("s", StartPos())); }},
      {"missingDocsSlice", [&] { return client->PushMissingDocsSlice(Fetch(), "d.c", MakeSlice({})); }},
      {"endMissingDocs", [&] { return client->FinishMissingDocs(Fetch(), EndPos()); }},
      {"clustershot/v2/start", [&] { return ErrOf(client->PostClustershot("c")); }},
      {"clustershot/v2/end", [&] { return client->FinishClustershot(Shot()); }},
      {"clustershot/v2/failed", [&] { return client->BalancerUnstoppable(Shot()); }},
      {"agentlog", [&] {
         auto log = std::make_shared<scrivel::Log>(scrivel::Log{"p", scrivel::Level::Info, "f.cc", 1, {}, "m", {}});
         return client->Append(log);
       }},
  };
  // Each operation gets three canned replies in turn. Faults are cleared before a new one is
  // added, so that just one can answer, while the request records run on through the three calls
  // for the count at the end.
  for (const auto& [path, op] : ops) {
    SCOPED_TRACE(path);
    server.ClearFaults();
    server.ClearRecords();
    // The syncId is there for PostSync, which fails without a valid one; the other operations must
    // succeed with it in the reply all the same.
    server.AddFault(Fault::WithBody(path, R"({"status":"OK","syncId":"5a0b1c2d3e4f5a6b7c8d9e0f"})", 500));
    EXPECT_TRUE(op().ok());
    server.ClearFaults();
    server.AddFault(Fault::WithBody(path, R"({"status":"Fine","message":"nope"})", 200));
    EXPECT_EQ(firstLine(op()), "Expected `status`: `OK`. Received: `Fine` Message: `nope`");
    server.ClearFaults();
    server.AddFault(Fault::WithBody(path, "<html>oops</html>", 200));
    EXPECT_TRUE(firstLine(op()).starts_with("Error parsing JSON. Response: <html>oops</html> Err: "));
    // Three calls, three requests: a refused reply is not tried again, even by UnknownOplogID,
    // which repeats itself when the connection fails (see the notices in
    // TransportFailuresAreWrappedAndMasked).
    EXPECT_EQ(server.Requests().size(), 3u);
  }
  EXPECT_TRUE(Notices().empty());
}

TEST_F(EndpointsTest, PostSyncReadsTheSyncId) {
  // The rows step around the one accepted form, 24 hex digits in either case: one digit short, one
  // too many, a character out of range, and values that are no string. The rejected value is
  // quoted as received.
  struct Case {
    nlohmann::json id;
    std::string want;  // lower-case hex, or the expected error
  } cases[] = {
      {"5A0B1C2D3E4F5A6B7C8D9E0F", "5a0b1c2d3e4f5a6b7c8d9e0f"},
      {"00112233445566778899aabb", "00112233445566778899aabb"},
      {"5a0b1c2d3e4f5a6b7c8d9e0", "Invalid ObjectID for sync. Received: 5a0b1c2d3e4f5a6b7c8d9e0"},
      {"5a0b1c2d3e4f5a6b7c8d9e0f1", "Invalid ObjectID for sync. Received: 5a0b1c2d3e4f5a6b7c8d9e0f1"},
      {"5a0b1c2d3e4f5a6b7c8d9e0g", "Invalid ObjectID for sync. Received: 5a0b1c2d3e4f5a6b7c8d9e0g"},
      {12345, "Invalid ObjectID for sync. Received: 12345"},
      {nullptr, "Invalid ObjectID for sync. Received: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    server.SetNextSyncId(c.id);
    auto r = client->PostSync("rs-1", StartPos(), {});
    // The length of want tells the two kinds of row apart: 24 characters is a hex id, and the
    // error texts are longer than that even before the received value.
    if (c.want.size() == 24) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Hex(), c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(firstLine(r.error()), c.want);
    }
  }
  // An absent "syncId".
  server.AddFault(Fault::WithBody("sync/v2/start", R"({"status":"OK"})"));
  EXPECT_EQ(firstLine(client->PostSync("rs-1", StartPos(), {}).error()), "Invalid ObjectID for sync. Received: <nil>");
  // A body that cannot be written fails before anything is sent.
  server.ClearRecords();
  // JSON has no NaN, so encoding the body fails. The records were cleared just above, so an empty
  // list proves that the failure came before the request.
  auto bad = client->PostSync("rs-1", StartPos(), {{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("Error encoding bson to bytes. Err: "));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(EndpointsTest, RegistrationRepliesComeBackWhole) {
  vexno::DocumentBuilder list;
  // The value is a string, not an array of ids: the client passes the compressed bytes on without
  // judging the list, so this must not fail the call.
  list.AppendString("db.c", "x");
  server.SetMissingDocs("sync-abc", list.Build(), "fetch-9");
  auto fetch = client->PostMissingDocs("sync-abc", StartPos());
  ASSERT_TRUE(fetch.has_value()) << fetch.error().Text();
  // The array has been taken out of the object, and what is left is dumped with sorted keys.
  EXPECT_EQ(fetch->Object.dump(), R"({"missingDocsId":"fetch-9","status":"OK"})");
  ASSERT_TRUE(fetch->MissingDocs.has_value());
  EXPECT_FALSE(fetch->MissingDocs->BadIndex.has_value());
  ASSERT_GT(fetch->MissingDocs->Bytes.size(), 2u);
  EXPECT_EQ(fetch->MissingDocs->Bytes[0], 0x78);  // a zlib stream

  server.SetNextClustershotId("snap-7");
  auto shot = client->PostClustershot("cl-1");
  ASSERT_TRUE(shot.has_value()) << shot.error().Text();
  EXPECT_EQ((*shot)["clustershotId"], "snap-7");
}

// The registration reply's "missingDocs" array is read straight into bytes
// (no JSON value per element); the first element that is no byte value is
// kept with its index and text, and every other member stays in the object.
TEST_F(EndpointsTest, MissingDocsArrayIsReadIntoBytes) {
  auto nest = [](int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
  // members is spliced in after a comma, so it must not be empty. object is what remains of the
  // reply; its default serves the rows whose array was taken out, with a bad element or without.
  struct Case {
    std::string name;
    std::string members;                        // after "status" and "missingDocsId"
    std::optional<std::vector<uint8_t>> bytes;  // none: no MissingDocs
    std::optional<size_t> badIndex;
    std::string badText;
    std::string object = R"({"missingDocsId":"f","status":"OK"})";
  };
  // A number is taken as a byte by its value, not its spelling: 7.0 gives 7 and 1e2 gives 100. One
  // bad element empties the bytes, the good ones before it included: [1,2,256,3] gives no bytes,
  // index 2 and text 256. 18446744073709551616 is 2^64, past any 64-bit integer, so it is held as
  // a double and quoted in that form. For a repeated name the last member counts, as the two
  // "repeated" rows show.
  const std::vector<Case> cases = {
      {"bytes", R"("missingDocs":[120,0,255,7.0,1e2])", std::vector<uint8_t>{120, 0, 255, 7, 100}, {}, ""},
      {"empty", R"("missingDocs":[])", std::vector<uint8_t>{}, {}, ""},
      {"256 is no byte", R"("missingDocs":[1,2,256,3])", std::vector<uint8_t>{}, 2, "256"},
      {"256.0 is no byte", R"("missingDocs":[256.0])", std::vector<uint8_t>{}, 0, "256.0"},
      {"negative", R"("missingDocs":[1,-1])", std::vector<uint8_t>{}, 1, "-1"},
      {"not whole", R"("missingDocs":[1.5])", std::vector<uint8_t>{}, 0, "1.5"},
      {"too large for any integer", R"("missingDocs":[18446744073709551616])", std::vector<uint8_t>{}, 0,
       "1.8446744073709552e+19"},
      {"a string", R"("missingDocs":[1,"7",300])", std::vector<uint8_t>{}, 1, R"("7")"},
      {"null", R"("missingDocs":[null])", std::vector<uint8_t>{}, 0, "null"},
      {"a boolean", R"("missingDocs":[true])", std::vector<uint8_t>{}, 0, "true"},
      // The first of several is kept, quoted whole when it is a container.
      {"an object", R"("missingDocs":[5,{"a":[1,{"b":null}]},"x"])", std::vector<uint8_t>{}, 1,
       R"({"a":[1,{"b":null}]})"},
      {"an array", R"("missingDocs":[[],[1,[2]]])", std::vector<uint8_t>{}, 0, "[]"},
      {"an array after bytes", R"("missingDocs":[1,[1,[2]],[]])", std::vector<uint8_t>{}, 1, "[1,[2]]"},
      // Nesting inside the array counts: the reply object is level 1.
      {"nested to the limit", R"("missingDocs":[0,)" + nest(198) + "]", std::vector<uint8_t>{}, 1, nest(198)},
      {"not an array",
       R"("missingDocs":"eJw=")",
       std::nullopt,
       {},
       "",
       R"({"missingDocs":"eJw=","missingDocsId":"f","status":"OK"})"},
      {"absent", R"("other":[1])", std::nullopt, {}, "", R"({"missingDocsId":"f","other":[1],"status":"OK"})"},
      {"repeated, the array last", R"("missingDocs":"x","missingDocs":[1])", std::vector<uint8_t>{1}, {}, ""},
      {"repeated, the array first",
       R"("missingDocs":[1],"missingDocs":{"k":2})",
       std::nullopt,
       {},
       "",
       R"({"missingDocs":{"k":2},"missingDocsId":"f","status":"OK"})"},
      {"only at the top",
       R"("o":{"missingDocs":[1,256]})",
       std::nullopt,
       {},
       "",
       R"({"missingDocsId":"f","o":{"missingDocs":[1,256]},"status":"OK"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearFaults();
    server.AddFault(Fault::WithBody("startMissingDocs", R"({"status":"OK","missingDocsId":"f",)" + c.members + "}"));
    auto reply = client->PostMissingDocs("s", StartPos());
    // A bad element does not fail the call: the reply comes back with its index and text, and the
    // caller decides.
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->Object.dump(), c.object);
    ASSERT_EQ(reply->MissingDocs.has_value(), c.bytes.has_value());
    if (!c.bytes) continue;
    EXPECT_EQ(reply->MissingDocs->Bytes, *c.bytes);
    EXPECT_EQ(reply->MissingDocs->BadIndex, c.badIndex);
    EXPECT_EQ(reply->MissingDocs->BadText, c.badText);
  }
  // Refused replies: nested past the limit inside the array, a status that
  // is not "OK" (the array read or not).
  const std::pair<std::string, std::string> refused[] = {
      {R"({"status":"OK","missingDocs":[0,)" + nest(199) + "]}", " Err: exceeded max depth"},
      {R"({"status":"no","message":"m","missingDocs":[1,2]})", "Expected `status`: `OK`. Received: `no` Message: `m`"},
      {R"({"missingDocs":[1,256],"status":"no"})", "Expected `status`: `OK`. Received: `no` Message: `<nil>`"},
  };
  // The first body has the object as level 1, the array as level 2 and 199 levels more, 201 in
  // all, one past the limit.
  for (const auto& [body, want] : refused) {
    SCOPED_TRACE(body.substr(0, 60));
    server.ClearFaults();
    server.AddFault(Fault::WithBody("startMissingDocs", body));
    auto reply = client->PostMissingDocs("s", StartPos());
    ASSERT_FALSE(reply.has_value());
    // A search and not starts_with: for the depth error the wanted text comes after the quoted
    // reply, which is long, hence the cut to 120 characters in the output.
    EXPECT_NE(firstLine(reply.error()).find(want), std::string::npos) << firstLine(reply.error()).substr(0, 120);
  }
}

TEST_F(EndpointsTest, ConfigurationDocument) {
  const std::string K = kKey;
  // The document is the body itself, whatever its status or HTTP code.
  server.SetConf(K, testsupport::BackupServer::ReplicaSetConf("rs-1", {"127.0.0.1:1"}, 0,
                                                               testsupport::Position{2, 3, -7}));
  auto conf = client->GetConf();
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  EXPECT_TRUE((*conf)->IsPrimary);
  ASSERT_EQ((*conf)->Replicables.size(), 1u);
  EXPECT_EQ((*conf)->Replicables[0]->ClusterId(), "rs-1");
  ASSERT_TRUE((*conf)->Replicables[0]->State()->LastOplogId);
  // Position{2, 3, -7} holds seconds, counter and hash; once decoded, the first two share one
  // 64-bit value, (2 << 32) | 3 = 8589934595.
  EXPECT_EQ((*conf)->Replicables[0]->State()->LastOplogId->TS, (int64_t(2) << 32) | 3);
  EXPECT_EQ((*conf)->Replicables[0]->State()->LastOplogId->Hash, -7);

  // Refused are bodies that are not exactly one JSON value of the right kind (nothing, two
  // objects, text after the object, an array, HTML) and those nested too deep: an object around
  // 199 arrays makes 200 levels and passes, around 200 arrays it makes 201 and fails.
  struct Case {
    std::string body;
    int http;
    std::string wantErr;  // "" when the document decodes
  } cases[] = {
      {R"({"status":"nope","isPrimary":false,"replicaSets":{},"clusters":[]})", 500, ""},
      {R"(  {"b":1,"a":2}  )", 200, ""},
      {"null", 200, ""},
      {"", 200, "Failure parsing conf JSON. Err: "},
      {R"({"a":1}{"b":2})", 200, "Failure parsing conf JSON. Err: "},
      {R"({"a":1} x)", 200, "Failure parsing conf JSON. Err: "},
      {"[1]", 200, "Failure parsing conf JSON. Err: "},
      {"<html>", 200, "Failure parsing conf JSON. Err: "},
      // The document is level 1; deeper than 200 levels is refused while
      // it is read, before anything recursive walks it.
      {"{\"a\":" + std::string(199, '[') + std::string(199, ']') + "}", 200, ""},
      {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", 200,
       "Failure parsing conf JSON. Err: exceeded max depth"},
      {std::string(100'000, '[') + std::string(100'000, ']'), 200,
       "Failure parsing conf JSON. Err: exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    server.ClearFaults();
    server.AddFault(Fault::WithBody("conf/v2", c.body, c.http));
    auto doc = client->GetConfJson();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(doc.has_value()) << doc.error().Text();
      // Holds for the body null as well, which the client turns into an object, so callers see one
      // kind of result.
      EXPECT_TRUE(doc->is_object());
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_TRUE(firstLine(doc.error()).starts_with(c.wantErr)) << doc.error().Text();
    }
  }
  // The whole fetch refuses it the same way.
  auto deep = client->GetConf();
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(firstLine(deep.error()), "Failure parsing conf JSON. Err: exceeded max depth");
  // Member order is kept.
  server.ClearFaults();
  server.AddFault(Fault::WithBody("conf/v2", R"({"b":1,"a":2})"));
  // b stays before a, unlike in the registration reply, whose object comes back with sorted keys.
  EXPECT_EQ(client->GetConfJson()->dump(), R"({"b":1,"a":2})");
  // A document that breaks the schema fails in ParseConf.
  auto parsed = client->GetConf();
  // The same body satisfies GetConfJson, but it has no isPrimary, which GetConf requires.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(server.Requests().back().Path, "/backup/conf/v2/" + K);
  EXPECT_EQ(client->ConfUrl(), "http://" + server.Address() + "/backup/conf/v2/" + K + "?" + Params());
}

TEST_F(EndpointsTest, ARefusedDocumentNamesTheReply) {
  const std::string K = kKey;
  // Shared start of the expected errors. What follows it, the HTTP status and the server's
  // message, points to the real cause, such as an unknown key, which the missing field alone would
  // not show.
  const std::string missing = "Bad configuration document: `isPrimary` is missing; it must be a boolean.";
  // A key the server does not know: its own 404 reply, never the key.
  auto stranger = Make("Wr0ng-Key-fedcba9876543210", server.Address());
  auto refused = stranger->GetConf();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(firstLine(refused.error()), missing + " HTTP status: 404 Message: `unknown API key`");
  // Searches for a part of the key, so that a shortened key in the text would be caught as well.
  EXPECT_EQ(refused.error().Text().find("Wr0ng-Key"), std::string::npos) << refused.error().Text();

  // The status never decides; a "message" is shown only when it is a text.
  const std::string valid = R"("isPrimary":true,"replicaSets":{},"clusters":[])";
  // Two rows show a complete document accepted under 404 and 500. In the third the server repeats
  // the agent's key in its message, and the error must carry the mask in its place; a message that
  // is a number or null is left out of the text.
  struct Case {
    std::string body;
    int http;
    std::string want;  // the error's first line; "" when the document is accepted
  } cases[] = {
      {"{" + valid + "}", 404, ""},
      {R"({"message":"fine",)" + valid + "}", 500, ""},
      {R"({"status":"ERROR","message":"key )" + K + R"( is disabled"})", 403,
       missing + " HTTP status: 403 Message: `key " + std::string(Mothership::kMask) + " is disabled`"},
      {R"({"message":7})", 200, missing + " HTTP status: 200"},
      {R"({"message":null})", 401, missing + " HTTP status: 401"},
      {"null", 200, missing + " HTTP status: 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.ClearFaults();
    server.AddFault(Fault::WithBody("conf/v2", c.body, c.http));
    auto conf = client->GetConf();
    if (c.want.empty()) {
      EXPECT_TRUE(conf.has_value()) << conf.error().Text();
      continue;
    }
    ASSERT_FALSE(conf.has_value());
    EXPECT_EQ(firstLine(conf.error()), c.want);
    EXPECT_TRUE(conf.error().IsStack());
    EXPECT_EQ(conf.error().Text().find(K), std::string::npos) << conf.error().Text();
  }
}

// A reply body is read up to 96 MiB: one byte more ends the request, so
// that a server cannot make the agent hold more than that.
TEST_F(EndpointsTest, ReplyBodiesAreBoundedAt96MiB) {
#if defined(__SANITIZE_THREAD__)
  // One thread reads the body; under the thread sanitizer the three 96 MiB
  // bodies cost over 2 GB of shadow memory and nothing is there to find.
  GTEST_SKIP() << "single-threaded rule; too costly under the thread sanitizer";
#endif
  // 96 << 20 is 100,663,296 bytes; a body of exactly that size is still read, so the limit is
  // inclusive.
  const size_t bound = size_t(96) << 20;
  // JSON allows blanks after the value, so the body grows without changing the document. The
  // target size must not be below the length of json, or resize would cut it.
  auto padded = [](std::string json, size_t size) {  // blanks after the value
    json.resize(size, ' ');
    return json;
  };
  server.AddFault(Fault::WithBody("conf/v2", padded(R"({"isPrimary":false})", bound)));
  auto atBound = client->GetConfJson();
  ASSERT_TRUE(atBound.has_value()) << atBound.error().Text();
  EXPECT_EQ(atBound->dump(), R"({"isPrimary":false})");

  server.ClearFaults();
  // The document is complete within the first few bytes, yet the one extra blank refuses the
  // reply: the size is judged, not the value.
  server.AddFault(Fault::WithBody("conf/v2", padded(R"({"isPrimary":false})", bound + 1)));
  auto over = client->GetConf();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(firstLine(over.error()), "Failure reading response body. Err: reply body larger than 100663296 bytes");

  server.ClearFaults();
  server.AddFault(Fault::WithBody("startMissingDocs", padded(R"({"status":"OK","missingDocs":[1]})", bound + 1)));
  auto fetch = client->PostMissingDocs("s", StartPos());
  ASSERT_FALSE(fetch.has_value());
  EXPECT_EQ(firstLine(fetch.error()), "Error reading `response.Body`. Err: reply body larger than 100663296 bytes");
  // The client goes on with the next request.
  server.ClearFaults();
  server.SetConf(kKey, {{"isPrimary", true}});
  EXPECT_TRUE(client->GetConfJson().has_value());
}

TEST_F(EndpointsTest, TransportFailuresAreWrappedAndMasked) {
  const std::string K = kKey;
  auto dead = Make(K, DeadAddress());
  auto slice = MakeSlice({});
  struct Case {
    std::string name;
    std::function<scrivel::Error()> call;
    std::string prefix;  // what the text begins with
  } cases[] = {
      {"GetConfJson", [&] { return dead->GetConfJson().error(); }, "Failure getting conf. Err: GET http://"},
      {"GetConf", [&] { return dead->GetConf().error(); }, "Failure getting conf. Err: GET http://"},
      {"ResyncRequired", [&] { return dead->ResyncRequired("rs"); }, "Error posting resync required. Err: POST http://"},
      {"PostSync", [&] { return dead->PostSync("rs", StartPos(), {}).error(); }, "Failure posting new sync. Err: POST http://"},
      {"EndSync", [&] { return dead->EndSync(Sync(), EndPos()); }, "Error posting end sync. Err: POST http://"},
      {"PostMissingDocs", [&] { return dead->PostMissingDocs("s", StartPos()).error(); }, "Error posting fetch. Err: POST http://"},
      {"FinishMissingDocs", [&] { return dead->FinishMissingDocs(Fetch(), EndPos()); },
       "Error posting finish fetch. Err: POST http://"},
      {"PostClustershot", [&] { return dead->PostClustershot("c").error(); }, "POST http://"},
      {"FinishClustershot", [&] { return dead->FinishClustershot(Shot()); }, "Error posting finish clustershot. Err: POST http://"},
      {"BalancerUnstoppable", [&] { return dead->BalancerUnstoppable(Shot()); },
       "Error posting balancer unstoppable. Err: POST http://"},
      {"FailedClustershot", [&] { return dead->FailedClustershot(Shot(), {"a"}); },
       "Error posting failed clustershot. Err: POST http://"},
      {"Append", [&] {
         return dead->Append(std::make_shared<scrivel::Log>(scrivel::Log{"p", scrivel::Level::Info, "f", 1, {}, "m", {}}));
       }, "POST http://"},
      {"UnknownOplogID", [&] { return dead->UnknownOplogID("rs"); }, "Error pushing request. Last Err: PUT http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scrivel::Error e = c.call();
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.Text().starts_with(c.prefix)) << e.Text();
    EXPECT_EQ(e.Text().find(K), std::string::npos) << e.Text();
    // Finding no key is not enough: the mask right after a slash shows that the URL is still in
    // the text, with the key's segment replaced.
    EXPECT_NE(e.Text().find("/" + std::string(Mothership::kMask)), std::string::npos) << e.Text();
    // The operations without a message of their own give the bare transport text.
    bool bare = c.prefix == "POST http://";
    // PostClustershot and Append pass the transport error on without a prefix or a stack; the
    // other rows wrap it in their own message and must carry a stack.
    EXPECT_EQ(e.IsStack(), !bare);
  }
  // The unknown-slice notice names the URL, masked; the others do not.
  auto notices = Notices();
  // These come from the UnknownOplogID row, whose request is repeated until the call gives up; the
  // other operations in the table leave no notice.
  ASSERT_EQ(notices.size(), 5u);
  for (size_t i = 0; i < notices.size(); ++i) {
    EXPECT_TRUE(notices[i].starts_with("Failed pushing an unknown slice. Url: http://")) << notices[i];
    EXPECT_TRUE(notices[i].ends_with(" Retry #" + std::to_string(i + 1) + "\n")) << notices[i];
    EXPECT_EQ(notices[i].find(K), std::string::npos);
    EXPECT_NE(notices[i].find("/unknownOplogID/" + std::string(Mothership::kMask) + "/rs?"), std::string::npos);
  }
}

}  // namespace
}  // namespace mothership
