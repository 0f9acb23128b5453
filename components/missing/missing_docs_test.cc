// The missing-document fetch against the test Vexno server (one member) and
// the test backup server.
#include "components/missing/missing_docs.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/backup_server.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace missing {
namespace {

using namespace std::chrono_literals;
using testsupport::BackupServer;
using testsupport::Fault;
using testsupport::SliceKind;

const std::string kKey = "fetch-Key-0123456789";

// Text that does not parse records a test failure and yields an empty document. EXPECT is used
// because ASSERT needs a function that returns void.
vexno::Document Doc(std::string_view json) {
  auto d = vexno::Document::FromJson(json);
  EXPECT_TRUE(d.has_value()) << json;
  return d ? *d : vexno::Document();
}

// Joins one database member, one backup server and a client between them. The members are public
// because the failure table's lambdas reach them through a MissingDocsTest reference, which
// protected access would not allow from a derived test.
class MissingDocsTest : public ::testing::Test {
 public:
  // Both servers must be up before the client and the source are built, since those take the
  // address and port from them. A failed ASSERT leaves the later members unset.
  void SetUp() override {
    vexno_test::Options o;
    o.members = 1;
    auto s = vexno_test::Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    // Puts an entry with a known position in the oplog before a fetch reads its newest one.
    server->AppendOplogEntry(vexno_test::Timestamp{100, 1}, 7);
    ASSERT_EQ(backup.Start(), "");
    mothership::MothershipOptions mo;
    // Failed requests are retried after only 20 ms, which keeps the tests with broken uploads
    // short.
    mo.RetryPause = 20ms;
    mo.RetryNotice = [](const std::string&) {};
    auto c = mothership::Mothership::NewMothership(kKey, backup.Address(), "false", mo);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client = *c;
    auto rs = std::make_shared<conf::ReplicaSet>();
    rs->Id = "rs0";
    rs->Members.push_back(conf::Host{"127.0.0.1", server->Port(0), true});
    rs->DialTimeout = testsupport::kDialTimeout;
    auto state = std::make_shared<conf::State>();
    state->RunFetch = true;
    // NewMissingDocs takes its sync id from here, so it must match the "sync-1" under which New
    // stores the list on the backup server.
    state->MissingSyncId = "sync-1";
    rs->state = state;
    // Kept as a pointer to the non-const type, so a test can change the port or the timeout before
    // dialing.
    source = rs;
  }

  // A failed ASSERT returns from this helper only; the calling test goes on with the failure
  // recorded.
  void Insert(const std::string& db, const std::string& coll, std::string_view json) {
    auto doc = vexno_test::FromJson(json);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    ASSERT_TRUE(server->Insert(db, coll, *doc).has_value());
  }

  // The list must be on the backup server before NewMissingDocs asks for it. Returns null after
  // recording a failure, so callers check the pointer before they use it.
  std::shared_ptr<MissingDocs> New(const vexno::Document& list, MissingDocsOptions options = {}) {
    backup.SetMissingDocs("sync-1", list, "fetch-1");
    auto task = MissingDocs::NewMissingDocs(source, client, options);
    EXPECT_TRUE(task.has_value()) << (task ? "" : task.error().Text());
    return task ? *task : nullptr;
  }

  // Picks out the fetch's slices and keeps the order in which the backup server lists them, which
  // the numbering test relies on.
  std::vector<testsupport::ReceivedSlice> FetchSlices() {
    std::vector<testsupport::ReceivedSlice> out;
    for (auto& s : backup.Slices())
      if (s.Kind == SliceKind::Fetch) out.push_back(std::move(s));
    return out;
  }
  // Paths of the fetch's requests after the API key, in order.
  std::vector<std::string> EndRequests() {
    std::vector<std::string> out;
    for (const auto& r : backup.Requests())
      if (r.Path.find("/endMissingDocs/") != std::string::npos) out.push_back(r.Path);
    return out;
  }
  // Joins logger name and message with a space, so an expected record begins with
  // "agent.fetch.rs0.fetch-1", the name NewMissingDocs builds from cluster id and fetch id.
  std::vector<std::string> ShippedErrors() {
    std::vector<std::string> out;
    for (const auto& l : backup.Logs())
      if (l.Level == "error") out.push_back(l.Logger + " " + l.Message);
    return out;
  }
  // Polls every 10 ms for up to 5 s, because the server may notice a closed connection a little
  // after the client closes it. The last read decides, so a close just at the deadline still
  // counts.
  bool ConnectionsClosed() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return server->OpenConnections() == 0;
  }

  std::unique_ptr<vexno_test::Server> server;
  // Fetch slices and end reports checked against their registration.
  BackupServer backup{[] {
    BackupServer::Options o;
    o.FetchModel = true;
    return o;
  }()};
  mothership::MothershipPtr client;
  std::shared_ptr<conf::ReplicaSet> source;
};

// Covers the plain path with ids of many types: each stored one arrives in list order, missing and
// operator-shaped ones are passed over, and the end report carries the position appended after
// construction.
TEST_F(MissingDocsTest, FetchesEveryIdInListOrderAndReportsTheNewestPosition) {
  Insert("db", "c", R"({"_id": {"$oid": "5a0b1c2d3e4f5a6b7c8d9e0f"}, "n": 1})");
  Insert("db", "c", R"({"_id": "s", "n": 2})");
  Insert("db", "c", R"({"_id": 7, "n": 3})");
  Insert("db", "c", R"({"_id": 2.5, "n": 4})");
  Insert("db", "c", R"({"_id": {"b": 1, "a": 2}, "n": 5})");
  Insert("db", "c", R"({"_id": {"$regex": "x"}, "n": 6})");  // a stored document the regex id must not select
  // Only the first key decides whether an id is an operator: a later "$" key
  // makes no operator, and a later plain key does not undo one.
  Insert("db", "c", R"({"_id": {"a": 1, "$b": 2}, "n": 7})");
  // The collection name holds a dot, so "a.b.c" must be split at its first dot to find this
  // document.
  Insert("a", "b.c", R"({"_id": 1, "x": "dotted"})");
  // Ids in an order of their own; one deleted, three operator-shaped.
  auto newest = server->LastOplogEntry();
  ASSERT_TRUE(newest.has_value());
  auto newestDoc = vexno::Document::FromBytes({reinterpret_cast<const uint8_t*>(newest->data()), newest->size()});
  ASSERT_TRUE(newestDoc.has_value());
  auto task = New(Doc(R"({
    "db.c": [{"$numberInt": "7"}, {"a": 1, "$b": 2}, {"b": 1, "a": 2}, "gone",
             {"$regularExpression": {"pattern": ".", "options": ""}}, {"$gt": 0}, {"$gt": 0, "x": 1}, "s", 2.5,
             {"$oid": "5a0b1c2d3e4f5a6b7c8d9e0f"}],
    "a.b.c": [1],
    "empty.coll": []})"));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->SyncId, "sync-1");
  EXPECT_EQ(task->TaskId, "fetch-1");
  // Start must be the position that was newest when the fetch was built, before the next entry is
  // appended.
  EXPECT_EQ(*task->Start, slice::GetOplogID(*newestDoc));
  // Appended between construction and Run, so start and end differ. The end report below must show
  // 200:4 and -9, which proves the position is read again at the end.
  server->AppendOplogEntry(vexno_test::Timestamp{200, 4}, -9);

  ASSERT_TRUE(task->Run().ok());
  EXPECT_FALSE(task->IsAlive());

  auto slices = FetchSlices();
  // One slice for each namespace, the empty one included: its slicer still delivers a slice
  // without documents.
  ASSERT_EQ(slices.size(), 3u);
  std::map<std::string, testsupport::ReceivedSlice> byNs;
  for (const auto& s : slices) {
    EXPECT_FALSE(s.Rejected) << s.RejectReason;
    // The values are sync id, fetch id, namespace, slice number and document count, in that order.
    // With one slice per namespace the number is "0" throughout.
    ASSERT_EQ(s.Values.size(), 5u);
    EXPECT_EQ(s.Values[0], "sync-1");
    EXPECT_EQ(s.Values[1], "fetch-1");
    EXPECT_EQ(s.Values[3], "0");
    byNs[s.Values[2]] = s;
  }
  std::vector<int> order;
  for (const auto& d : byNs.at("db.c").Docs) order.push_back(d.Get("n")->AsInt32());
  // Follows the list: 7 has n 3, {"a", "$b"} has 7, {"b", "a"} has 5, then "gone", the regular
  // expression and both "$gt" ids drop out, and "s", 2.5 and the object id give 2, 4 and 1.
  EXPECT_EQ(order, (std::vector<int>{3, 7, 5, 2, 4, 1}));
  ASSERT_EQ(byNs.at("a.b.c").Docs.size(), 1u);
  EXPECT_EQ(byNs.at("a.b.c").Docs[0].Get("x")->AsString(), "dotted");
  EXPECT_TRUE(byNs.at("empty.coll").Docs.empty());
  // Namespaces follow each other: each one's slices are all in before the
  // next one's first.
  EXPECT_EQ(EndRequests(), (std::vector<std::string>{"/backup/sync/v2/endMissingDocs/" + kKey +
                                                     "/sync-1/fetch-1/200:4/-9"}));
  // The regular expression was never sent as a selector.
  for (const auto& cmd : server->RecentCommands()) {
    // Other commands are no lookups and are passed over.
    if (cmd.name != "find") continue;
    EXPECT_EQ(vexno_test::ToJson(cmd.body).find("$regularExpression"), std::string::npos);
    EXPECT_EQ(vexno_test::ToJson(cmd.body).find("$gt"), std::string::npos);
  }
  EXPECT_TRUE(ConnectionsClosed());
}

// Cuts one namespace into many slices and checks that numbers start at 0 in each namespace, that
// counts match, and that no document is lost or reordered across slice borders.
TEST_F(MissingDocsTest, SlicesOfOneNamespaceAreNumberedFromZeroInOrder) {
  std::string ids;
  for (int i = 0; i < 30; ++i) {
    Insert("db", "big", R"({"_id": )" + std::to_string(i) + R"(, "pad": ")" + std::string(200, 'x') + "\"}");
    // Lists the ids from 29 down to 0 while the documents are inserted from 0 up, so a result in
    // stored order would fail the comparison at the end.
    ids += (i ? "," : "") + std::to_string(29 - i);
  }
  Insert("db", "other", R"({"_id": 1})");
  MissingDocsOptions small;
  small.minSliceSize = 1000;  // about four documents a slice
  auto task = New(Doc(R"({"db.big": [)" + ids + R"(], "db.other": [1]})"), small);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(task->Run().ok());

  std::vector<int> ids_seen;
  int64_t next = 0;
  std::vector<std::string> nsOrder;
  for (const auto& s : FetchSlices()) {
    // A change of namespace adds an entry and restarts the count. Interleaved slices would add
    // more than two entries and fail the nsOrder check below.
    if (nsOrder.empty() || nsOrder.back() != s.Values[2]) {
      nsOrder.push_back(s.Values[2]);
      next = 0;
    }
    EXPECT_EQ(s.Values[3], std::to_string(next++));
    EXPECT_EQ(s.Values[4], std::to_string(s.Docs.size()));
    if (s.Values[2] == "db.big")
      for (const auto& d : s.Docs) ids_seen.push_back(d.Get("_id")->AsInt32());
  }
  ASSERT_EQ(nsOrder, (std::vector<std::string>{"db.big", "db.other"}));
  // next now belongs to "db.other", so this shows that the second namespace delivered a slice too.
  EXPECT_GT(next, 0);
  std::vector<int> want;
  for (int i = 29; i >= 0; --i) want.push_back(i);
  EXPECT_EQ(ids_seen, want);
}

// With no namespace, Fetch has nothing to loop over and succeeds, and Finish must still report the
// end.
TEST_F(MissingDocsTest, AnEmptyListReportsTheEndWithoutSlices) {
  auto task = New(vexno::Document());
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(task->Run().ok());
  EXPECT_TRUE(FetchSlices().empty());
  EXPECT_EQ(EndRequests().size(), 1u);
}

// Each case makes Run fail at another point and checks the same results: one error record with the
// expected start, a stopped fetch and closed connections.
TEST_F(MissingDocsTest, FailuresEndTheFetchWithoutAnEndReport) {
  struct Case {
    std::string name;
    std::string list;
    // Runs after construction and before Run, so a fault hits Run alone. Set earlier, the oplog
    // failure would already be used up by the start position read in NewMissingDocs. Null means
    // the list itself causes the failure.
    std::function<void(MissingDocsTest&, MissingDocs&)> arrange;
    std::string record;  // the shipped error record's first line starts so
  };
  const std::vector<Case> cases = {
      {"a value that is no list", R"({"db.c": "x"})", nullptr,
       "agent.fetch.rs0.fetch-1 Failed to fetch docs. Err: Expected a list of cargos. Received: string"},
      {"a document value", R"({"db.c": {"a": 1}})", nullptr,
       "agent.fetch.rs0.fetch-1 Failed to fetch docs. Err: Expected a list of cargos. Received: bson.M"},
      {"a namespace without a dot", R"({"nodot": [1]})", nullptr,
       "agent.fetch.rs0.fetch-1 Failed to fetch docs. Err: Invalid namespace in the missing-document list: `nodot`."},
      {"an empty collection name", R"({"db.": [1]})", nullptr,
       "agent.fetch.rs0.fetch-1 Failed to fetch docs. Err: Invalid namespace in the missing-document list: `db.`."},
      {"a lookup error", R"({"db.c": [1, 2]})",
       [](MissingDocsTest& t, MissingDocs&) { t.server->FailNext({"find", "db.c", 8001, "lookup broke"}); },
       "agent.fetch.rs0.fetch-1 Failed to fetch docs. Err: Error reading a missing document. Namespace: `db.c` Id: 1 "
       "Err: lookup broke"},
      {"stopped before the first document", R"({"db.c": [1]})", [](MissingDocsTest&, MissingDocs& m) { m.Kill(); },
       "agent.fetch.rs0.fetch-1 Failed to fetch docs. Err: Shutdown called during fetch."},
      {"stopped before the end report", "{}", [](MissingDocsTest&, MissingDocs& m) { m.Kill(); },
       "agent.fetch.rs0.fetch-1 Failed to finish fetch. Err: Shutdown called during fetch."},
      {"the end position cannot be read", "{}",
       [](MissingDocsTest& t, MissingDocs&) { t.server->FailNext({"find", "local.oplog.rs", 8002, "no oplog"}); },
       "agent.fetch.rs0.fetch-1 Failed to finish fetch. Err: FindOne failed."},
      {"the end report is refused", "{}",
       [](MissingDocsTest& t, MissingDocs&) {
         t.backup.AddFault(Fault::StatusNotOk("endMissingDocs", "ERROR", "no such fetch"));
       },
       "agent.fetch.rs0.fetch-1 Failed to finish fetch. Err: Expected `status`: `OK`. Received: `ERROR`"},
  };
  // Both ids of the lookup case exist, so its failure comes from the injected error and not from a
  // missing document.
  Insert("db", "c", R"({"_id": 1})");
  Insert("db", "c", R"({"_id": 2})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records and faults outlive a case, so they are cleared first; otherwise the count of error
    // records would include those of earlier cases.
    backup.ClearRecords();
    backup.ClearFaults();
    server->ClearFailures();
    auto task = New(Doc(c.list));
    ASSERT_NE(task, nullptr);
    if (c.arrange) c.arrange(*this, *task);
    scrivel::Error err = task->Run();
    ASSERT_FALSE(err.ok());
    EXPECT_FALSE(task->IsAlive());
    auto errors = ShippedErrors();
    // Run logs a failure once, in the Fetch branch or in the Finish branch, never in both.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.record)) << errors[0];
    // Cases named after the end report are left out, since a refused report does reach the server.
    if (c.name.find("end report") == std::string::npos) {
      EXPECT_TRUE(EndRequests().empty());
    }
    EXPECT_TRUE(ConnectionsClosed());
  }
}

// The dial comes before the post in NewMissingDocs, so when it fails the backup server must not
// have seen a single request.
TEST_F(MissingDocsTest, ASourceThatCannotBeDialedRegistersNothing) {
  source->Members[0].Port = testsupport::ClosedPort();
  // Shortens the wait for a member that will not answer.
  source->DialTimeout = 300ms;
  backup.SetMissingDocs("sync-1", vexno::Document(), "fetch-1");
  auto task = MissingDocs::NewMissingDocs(source, client);
  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE(task.error().IsStack());
  EXPECT_TRUE(
      task.error().Message().starts_with("Error dialing to vexno. Err: Error dialing to replica set. RsId: rs0"))
      << task.error().Message();
  EXPECT_TRUE(backup.Requests().empty());
}

// Checks that a broken upload ends the walk over 400 ids early and does not leave the reader
// blocked on a full queue.
TEST_F(MissingDocsTest, AFailingUploadEndsTheFetchPromptlyWithAFullInputQueue) {
  std::string ids;
  for (int i = 0; i < 400; ++i) {
    Insert("db", "c", R"({"_id": )" + std::to_string(i) + "}");
    ids += (i ? "," : "") + std::to_string(i);
  }
  MissingDocsOptions small;
  small.minSliceSize = 100;  // a slice every few documents: the upload thread is busy at once
  auto task = New(Doc(R"({"db.c": [)" + ids + "]}"), small);
  ASSERT_NE(task, nullptr);
  // Every upload is held a while and then refused by the connection, five
  // attempts each: the slicer's queues fill behind the first one.
  Fault slow = Fault::Closed("missingDocsSlice");
  slow.Delay = 150ms;
  backup.AddFault(slow);
  // Drops what was counted while the fetch was built, so the find count below covers Run only.
  server->ResetObservations();
  const auto began = std::chrono::steady_clock::now();
  scrivel::Error err = task->Run();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(err.ok());
  auto errors = ShippedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("agent.fetch.rs0.fetch-1 Failed to fetch docs. Err: ")) << errors[0];
  // Only the first slice was tried (its five attempts, and the transport's
  // own resends): the queued slices were dropped.
  size_t puts = 0;
  for (const auto& r : backup.Requests()) {
    if (r.Method != "PUT") continue;
    ++puts;
    // The part after the namespace is the slice number, so a path with "/db.c/1/" would mean a
    // later slice was tried.
    EXPECT_NE(r.Path.find("/db.c/0/"), std::string::npos) << r.Path;
  }
  EXPECT_GE(puts, 5u);
  // The reader was held back by the full queues, and was not left waiting
  // on them once the slicer had stopped.
  EXPECT_LT(server->CommandCount("find"), 300);
  // Five attempts held for 150 ms each come to 750 ms, which leaves ample room below the bound
  // unless the reader hangs.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(EndRequests().empty());
}

}  // namespace
}  // namespace missing
