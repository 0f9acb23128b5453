// The supervisor's missing-document fetch manager, in-process, against the
// test backup server and a one-member test Vexno replica set.
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "agent/agent.h"
#include "components/logger/logger.h"
#include "tests/support/backup_server.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"
#include "vexno/deep_test_document.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackupServer;
using testsupport::Fault;

// Distinctive enough to search for: the failure test checks that no error record contains it.
const std::string kKey = "fetch-Mgr-Key-0123456789";

// Builds the form the agent expects for `missingDocs`: a JSON array of numbers, not a string. The
// bytes 0x01 0xff become [1,255].
nlohmann::json ByteArray(const std::vector<uint8_t>& bytes) {
  nlohmann::json arr = nlohmann::json::array();
  for (uint8_t b : bytes) arr.push_back(b);
  return arr;
}

// Makes a zlib stream. compressBound gives the worst-case size, compress2 then sets len to the
// real one, and the resize cuts the unused tail, which would otherwise follow the stream as stray
// zero bytes.
std::vector<uint8_t> Deflate(std::span<const uint8_t> raw) {
  uLongf len = compressBound(raw.size());
  std::vector<uint8_t> out(len);
  EXPECT_EQ(compress2(out.data(), &len, raw.data(), raw.size(), Z_DEFAULT_COMPRESSION), Z_OK);
  out.resize(len);
  return out;
}

// Runs a real supervisor against a one-member server and a backup server, one cycle at a time on
// the test's own thread. The agent is declared last and so destroyed first, while the client and
// both servers it uses still exist.
class ManageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexno_test::Options o;
    o.members = 1;
    auto s = vexno_test::Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    // Gives the oplog an entry whose timestamp and hash every Cycle then sends as the source's
    // sync position.
    start = server->AppendOplogEntry(vexno_test::Timestamp{100, 1}, 7);
    ASSERT_EQ(backup.Start(), "");
    mothership::MothershipOptions mo;
    mo.ConfOptions.dialTimeout = testsupport::kDialTimeout;
    auto c = mothership::Mothership::NewMothership(kKey, backup.Address(), "false", mo);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client = *c;
    agent = std::make_unique<agent::Agent>(client, logger::DefaultLogger("agent", client));
  }
  void TearDown() override {
    // The pointer is still null if an assertion in SetUp failed early. Joining here ends the
    // agent's threads before the fixture's members go away.
    if (agent) agent->KillAllAndJoin();
  }

  // One cycle with the replica set rs0 asking (required 3) or not
  // (required 1) for a fetch of sync "sync-1"; `present` false leaves it
  // out of the configuration.
  void Cycle(bool fetch, bool present = true) {
    testsupport::Position pos{start.first.t, start.first.i, start.second};
    auto doc = BackupServer::ReplicaSetConf("rs0", {server->Address(0)}, fetch ? 3 : 1, pos);
    // The same id under which the tests register their lists with SetMissingDocs.
    doc["replicaSets"]["rs0"]["sync"]["syncId"] = "sync-1";
    if (!present) doc["replicaSets"] = nlohmann::ordered_json::object();
    backup.SetConf(kKey, doc);
    agent->RunCycle();
  }
  // Matches by prefix, so "agent" also takes in child loggers such as "agent.fetch.rs0."; a count
  // of errors under "agent" therefore covers the supervisor and its tasks together.
  std::vector<std::string> Records(const std::string& loggerPrefix, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& l : backup.Logs())
      if (l.Logger.starts_with(loggerPrefix) && l.Level == level) out.push_back(l.Message);
    return out;
  }
  size_t Count(const std::string& pathPart) {
    size_t n = 0;
    // The comparison yields 0 or 1, so each request counts at most once.
    for (const auto& r : backup.Requests()) n += r.Path.find(pathPart) != std::string::npos;
    return n;
  }
  // Polls for up to 5 s, since the server may notice a closed socket slightly after the agent has
  // closed it.
  bool ConnectionsClosed() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return server->OpenConnections() == 0;
  }
  // Waits up to 10 s until the fetch has looked up `n` documents of db.
  bool LookedUp(int n) {
    auto count = [&] {
      int found = 0;
      // The database test keeps finds on other databases out of the count.
      for (const auto& c : server->RecentCommands()) found += c.name == "find" && c.db == "db";
      return found;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         count() < n && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(1ms);
    return count() >= n;
  }
  // Waits up to 30 s for the fetch's thread to end.
  void JoinFetch() {
    // Checked first because operator[] below would insert an empty entry for a missing id. A
    // failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(agent->fetches.contains("rs0"));
    auto fetch = agent->fetches["rs0"];
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !fetch->Ended() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fetch->Ended()) << "the fetch has not ended within 30 s";
  }

  std::unique_ptr<vexno_test::Server> server;
  std::pair<vexno_test::Timestamp, int64_t> start;
  // Fetch slices and end reports checked against their registration.
  BackupServer backup{[] {
    BackupServer::Options o;
    o.FetchModel = true;
    return o;
  }()};
  mothership::MothershipPtr client;
  std::unique_ptr<agent::Agent> agent;
};

// Feeds the fetch constructor one bad registration reply per case and runs two cycles on each.
// Both must log the same kind of error and leave no fetch, tail, slice request or open connection
// behind.
TEST_F(ManageFetchTest, ConstructorFailuresAreLoggedAndTriedAgainNextCycle) {
  vexno::DocumentBuilder list;
  list.Append("db.c", vexno::Value::ArrayOf({vexno::Value::Int32(1)}));
  const vexno::Document listDoc = list.Build();
  const std::vector<uint8_t> good = Deflate(listDoc.bytes());
  std::vector<uint8_t> badSum = good;
  // The last byte belongs to the checksum that ends a zlib stream, so the compressed data itself
  // stays intact and only the final check can fail.
  badSum[badSum.size() - 1] ^= 0x55;
  const std::string hello = "hello";
  // Unzips without error to five bytes that are no BSON document, so the failure comes from the
  // decoding step after it.
  const std::vector<uint8_t> notBson = Deflate({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
  nlohmann::json withString = ByteArray(good);
  // Elements 0 and 1 stay valid, so the expected "Index: 2" shows that the message names the
  // offending element.
  withString[2] = "x";
  nlohmann::json with256 = ByteArray(good);
  // The smallest number that does not fit a byte; a plain conversion to uint8_t would turn it into
  // 0 unnoticed.
  with256[2] = 256;
  // A list whose one id is a document nested 10,000 levels deep; the
  // document decoder once recursed once per level and ended the process.
  const std::vector<uint8_t> deepId = vexno::testing::DeepDocument(10'000);
  vexno::DocumentBuilder deepList;
  deepList.Append(
      "db.c", vexno::Value::ArrayOf({vexno::Value::Doc(vexno::Document::CopyTrusted(deepId.data(), deepId.size()))}));

  // A nullopt leaves `missingDocs` out of the reply altogether, which is a different case from an
  // empty array.
  auto reply = [](nlohmann::json id, std::optional<nlohmann::json> docs) {
    nlohmann::json r = {{"status", "OK"}, {"missingDocsId", std::move(id)}};
    if (docs) r["missingDocs"] = std::move(*docs);
    return r.dump();
  };
  struct Case {
    std::string name;
    std::string body;
    std::string err;  // the start of the error in the record
  };
  // The cases fail at different depths: a field of the wrong type, an empty array with no zlib
  // header, a stream that opens but breaks off or fails its checksum, bytes that unzip but do not
  // decode, and a reply whose status is not OK.
  const std::vector<Case> cases = {
      {"no missingDocs", reply("f1", std::nullopt),
       "Expected a `missingDocs` byte slice on the response object. Received: <nil>"},
      {"missingDocs a string", reply("f1", "eJw="),
       "Expected a `missingDocs` byte slice on the response object. Received: string"},
      {"missingDocs an object", reply("f1", nlohmann::json::object()),
       "Expected a `missingDocs` byte slice on the response object. Received: map[string]interface {}"},
      {"no missingDocsId", nlohmann::json{{"status", "OK"}, {"missingDocs", ByteArray(good)}}.dump(),
       "Expected a `missingDocsId` string on the response object. Received: <nil>"},
      {"missingDocsId a number", reply(12, ByteArray(good)),
       "Expected a `missingDocsId` string on the response object. Received: 12"},
      // The API key in a reply's text never reaches the record.
      {"missingDocsId echoing the key", reply(nlohmann::json::array({kKey}), ByteArray(good)),
       "Expected a `missingDocsId` string on the response object. Received: [\"********\"]"},
      {"empty array", reply("f1", nlohmann::json::array()), "Error creating zip reader. Err: "},
      {"cut in half", reply("f1", ByteArray({good.begin(), good.begin() + good.size() / 2})),
       "Error reading all unzipped bytes. Err: "},
      {"bad checksum", reply("f1", ByteArray(badSum)), "Error reading all unzipped bytes. Err: "},
      {"not BSON", reply("f1", ByteArray(notBson)), "Error unmarshalling bson. Err: "},
      {"a string element", reply("f1", withString),
       "Expected `missingDocs` to hold byte values. Index: 2 Received: \"x\""},
      {"a byte above 255", reply("f1", with256), "Expected `missingDocs` to hold byte values. Index: 2 Received: 256"},
      {"a list nested 10,000 levels deep", reply("f1", ByteArray(Deflate(deepList.Build().bytes()))),
       "Error unmarshalling bson. Err: invalid BSON document: nested deeper than 200 levels"},
      {"registration refused", R"({"status":"ERROR","message":"no such sync"})",
       "Expected `status`: `OK`. Received: `ERROR` Message: `no such sync`"},
  };
  const std::string prefix = "Error starting fetches. RsId: rs0 Err: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's requests, logs and fault, so the counts below start from zero and
    // only this case's body is served.
    backup.ClearRecords();
    backup.ClearFaults();
    backup.AddFault(Fault::WithBody("startMissingDocs", c.body));
    Cycle(true);
    Cycle(true);
    // Each cycle registered anew and failed; nothing else happened for the
    // source (its tail waits for a cycle whose fetch manager succeeds).
    EXPECT_EQ(Count("/startMissingDocs/"), 2u);
    auto errors = Records("agent", "error");
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) {
      // Compared by prefix because several expected texts stop before the detail that the failing
      // step appends.
      EXPECT_TRUE(e.starts_with(prefix + c.err)) << e;
      EXPECT_EQ(e.find(kKey), std::string::npos) << e;
    }
    // A fetch is registered only after its constructor succeeds, so no entry may exist here to
    // block the next try.
    EXPECT_FALSE(agent->fetches.contains("rs0"));
    EXPECT_TRUE(agent->tails.empty());
    EXPECT_EQ(Count("/missingDocsSlice/"), 0u);
    EXPECT_TRUE(ConnectionsClosed());
  }
}

// Document 1 is listed but never inserted, so the fetch also has to finish and report its end when
// a lookup finds nothing.
TEST_F(ManageFetchTest, AFinishedFetchIsFollowedByANewOneWhileAsked) {
  vexno::DocumentBuilder list;
  list.Append("db.c", vexno::Value::ArrayOf({vexno::Value::Int32(1)}));
  backup.SetMissingDocs("sync-1", list.Build());
  Cycle(true);
  ASSERT_NO_FATAL_FAILURE(JoinFetch());
  EXPECT_EQ(Count("/endMissingDocs/"), 1u);
  // The first fetch has ended and the configuration still asks, so this cycle registers a second
  // one; the counts of two below are totals over both.
  Cycle(true);
  ASSERT_NO_FATAL_FAILURE(JoinFetch());
  EXPECT_EQ(Count("/startMissingDocs/"), 2u);
  EXPECT_EQ(Count("/endMissingDocs/"), 2u);
  // manageFetch does not erase entries: the ended fetch leaves the map through removeDead, and the
  // unchanged start count shows that no third one was registered.
  Cycle(false);
  EXPECT_FALSE(agent->fetches.contains("rs0"));
  EXPECT_EQ(Count("/startMissingDocs/"), 2u);
}

// A fetch still alive at the next cycle keeps running alone; told to stop,
// it ends before its next document.
TEST_F(ManageFetchTest, ALiveFetchIsKeptAndAStoppedOneEndsBeforeItsNextDocument) {
  struct Case {
    std::string name;
    bool fetch, present;  // the second cycle's configuration
  };
  // Both ways of stopping must end alike: in the first the source is still configured with
  // RunFetch off, in the second it is gone from the configuration altogether.
  const Case cases[] = {{"RunFetch turned off", false, true}, {"source left the configuration", true, false}};
  std::vector<vexno::Value> ids;
  for (int i = 0; i < 200; ++i) {
    auto doc = vexno_test::FromJson(R"({"_id": )" + std::to_string(i) + "}");
    ASSERT_TRUE(server->Insert("db", "c", *doc).has_value());
    ids.push_back(vexno::Value::Int32(i));
  }
  vexno::DocumentBuilder list;
  list.Append("db.c", vexno::Value::ArrayOf(ids));
  backup.SetMissingDocs("sync-1", list.Build());
  server->DelayCommand("find", 5ms);  // about a second for the whole list
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backup.ClearRecords();
    // LookedUp counts the finds the server has recorded, so those of the previous case must go or
    // it would return at once.
    server->ResetObservations();
    // The previous case's fetch has been joined but is still in the map; clearing it makes the
    // next cycle start from an empty one.
    agent->fetches.clear();
    Cycle(true);
    // With 3 of 200 lookups done at 5 ms each, most of a second's work remains, so the fetch is
    // under way and still alive for the next cycle.
    ASSERT_TRUE(LookedUp(3));
    auto first = agent->fetches["rs0"];
    Cycle(true);
    // The same pointer means the running fetch was kept; a replacement would also show as a second
    // registration below.
    EXPECT_EQ(agent->fetches["rs0"], first);
    EXPECT_TRUE(first->IsAlive());
    EXPECT_EQ(Count("/startMissingDocs/"), 1u);
    Cycle(c.fetch, c.present);
    ASSERT_NO_FATAL_FAILURE(JoinFetch());
    // The stopped fetch is still in the map, because it was alive when the last cycle began; a
    // further cycle would be needed to remove it.
    EXPECT_FALSE(agent->fetches["rs0"]->IsAlive());
    auto errors = Records("agent.fetch.rs0.", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Failed to fetch docs. Err: Shutdown called during fetch.")) << errors[0];
    // A fetch cut short must not report its end, which would present a partial upload as complete.
    EXPECT_EQ(Count("/endMissingDocs/"), 0u);
    // What was read before the stop was still uploaded, as one namespace's
    // slices from number 0; not the whole list.
    size_t docs = 0;
    for (const auto& s : backup.Slices()) docs += s.Docs.size();
    // Only the upper bound is checked, as the number of documents read before the stop depends on
    // timing.
    EXPECT_LT(docs, ids.size());
  }
}

}  // namespace
