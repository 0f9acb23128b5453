// The initial sync in-process, against the Vexno test server and the test
// backup server: what reaches the server, in which order, and how the sync
// ends on each failure.
#include "components/sync/sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "tests/support/backup_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackupServer;
using testsupport::Fault;
using testsupport::SliceKind;

vexno_test::Bson B(const std::string& json) {
  auto b = vexno_test::FromJson(json);
  EXPECT_TRUE(b.has_value()) << json;
  return b.value_or(vexno_test::Bson());
}

template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexno_test::Options opts;
    opts.members = 2;
    opts.stamp_zero_timestamps = true;
    auto s = vexno_test::Server::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error();
    db = std::move(*s);
    start = db->AppendOplogEntry();
    ASSERT_EQ(backup.Start(), "");
    mothership::MothershipOptions mo;
    mo.RetryPause = 1ms;
    mo.RetryNotice = [](const std::string&) {};
    auto c = mothership::Mothership::NewMothership("key", backup.Address(), "false", mo);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client = *c;
    options.minSliceSize = 2000;
    options.maxSliceSize = 4000;
    options.sliceTimeout = 10s;
  }

  // The replica set, reading from member 1 (a secondary) for the sync.
  conf::ReplicablePtr Source(uint16_t port = 0, std::chrono::milliseconds dialTimeout = testsupport::kDialTimeout) {
    auto rs = std::make_shared<conf::ReplicaSet>();
    rs->Id = "rs0";
    rs->Members.push_back(conf::Host{"127.0.0.1", db->Port(0), false});
    rs->Members.push_back(conf::Host{"127.0.0.1", port ? port : db->Port(1), true});
    rs->DialTimeout = dialTimeout;
    auto st = std::make_shared<conf::State>();
    st->RunSync = true;
    rs->state = st;
    return rs;
  }

  std::shared_ptr<initsync::Sync> New() {
    auto s = initsync::Sync::NewSync(Source(), client, options);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? *s : nullptr;
  }

  void Fill(const std::string& dbName, const std::string& coll, int n, int pad = 100) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(db->Insert(dbName, coll,
                             B(R"({"_id": )" + std::to_string(i) + R"(, "pad": ")" + std::string(pad, 'x') + "\"}")));
  }

  // Sync slices received, per namespace (as in the URL), in arrival order.
  std::map<std::string, std::vector<testsupport::ReceivedSlice>> SlicesByNs() {
    std::map<std::string, std::vector<testsupport::ReceivedSlice>> out;
    for (auto& s : backup.Slices())
      if (s.Kind == SliceKind::Sync) out[s.Values.at(2)].push_back(s);
    return out;
  }
  // Namespaces in the order their slices arrived, runs collapsed.
  std::vector<std::string> NsRuns() {
    std::vector<std::string> runs;
    for (auto& s : backup.Slices())
      if (s.Kind == SliceKind::Sync && (runs.empty() || runs.back() != s.Values.at(2))) runs.push_back(s.Values.at(2));
    return runs;
  }
  size_t EndRequests() {
    size_t n = 0;
    for (auto& r : backup.Requests()) n += r.Path.find("/sync/v2/end/") != std::string::npos;
    return n;
  }
  std::vector<std::string> ShippedMessages() {
    std::vector<std::string> out;
    for (auto& l : backup.Logs()) out.push_back(l.Level + " " + l.Message + (l.Throwable.empty() ? "" : " | " + l.Throwable));
    return out;
  }

  std::unique_ptr<vexno_test::Server> db;
  std::pair<vexno_test::Timestamp, int64_t> start;
  static BackupServer::Options WithSyncModel() {
    BackupServer::Options o;
    o.SyncModel = true;  // every sync slice is checked against the registration
    return o;
  }
  BackupServer backup{WithSyncModel()};
  std::shared_ptr<mothership::Mothership> client;
  initsync::SyncOptions options;
};

std::string StartText(const std::pair<vexno_test::Timestamp, int64_t>& p) {
  return std::to_string(p.first.t) + ":" + std::to_string(p.first.i);
}

TEST_F(SyncTest, CopiesEveryCollectionInOrderAndReportsItsEnd) {
  Fill("app", "big", 120);  // several slices
  Fill("app", "small", 3);
  ASSERT_TRUE(db->CreateCollection("app", "empty"));
  Fill("admin", "system.users", 1);
  Fill("admin", "system.js", 1);
  Fill("admin", "system.profile", 2);
  Fill("admin", "systemic", 1);  // only "system." with its dot is skipped
  Fill("zoo", "z", 2);
  auto newest = db->AppendOplogEntry();

  auto sync = New();
  ASSERT_TRUE(sync);
  ASSERT_EQ(backup.Syncs().size(), 1u);
  const auto rec = backup.Syncs()[0];
  EXPECT_EQ(rec.RsId, "rs0");
  EXPECT_EQ(rec.SyncId, sync->RemoteId().Hex());
  EXPECT_EQ(rec.Start, StartText(newest));
  EXPECT_EQ(sync->Start()->Hash, newest.second);
  EXPECT_TRUE(sync->IsAlive());
  // The start was read before the collections were described.
  int oplogRead = -1, listing = -1, i = 0;
  for (const auto& cmd : db->RecentCommands()) {
    if (cmd.name == "find" && cmd.db == "local" && oplogRead < 0) oplogRead = i;
    if (cmd.name == "listDatabases" && listing < 0) listing = i;
    ++i;
  }
  EXPECT_GE(oplogRead, 0);
  EXPECT_GT(listing, oplogRead);

  db->ResetObservations();
  EXPECT_TRUE(sync->Run().ok());
  EXPECT_FALSE(sync->IsAlive());

  // Namespaces one after another, in byte order, each numbered from 0.
  EXPECT_EQ(NsRuns(), (std::vector<std::string>{"admin.system.js", "admin.system.users", "admin.systemic", "app.big",
                                                "app.empty", "app.small", "zoo.z"}));
  auto byNs = SlicesByNs();
  EXPECT_GT(byNs["app.big"].size(), 2u);
  for (auto& [ns, slices] : byNs) {
    SCOPED_TRACE(ns);
    std::vector<vexno::Document> docs;
    for (size_t i = 0; i < slices.size(); ++i) {
      EXPECT_FALSE(slices[i].Rejected) << slices[i].RejectReason;
      EXPECT_EQ(slices[i].Values.at(0), "rs0");
      EXPECT_EQ(slices[i].Values.at(1), sync->RemoteId().Hex());
      EXPECT_EQ(slices[i].Values.at(3), StartText(newest));
      EXPECT_EQ(slices[i].Values.at(4), std::to_string(i));
      docs.insert(docs.end(), slices[i].Docs.begin(), slices[i].Docs.end());
    }
    auto dot = ns.find('.');
    auto want = db->ReadCollection(ns.substr(0, dot), ns.substr(dot + 1));
    ASSERT_EQ(docs.size(), want.size());
    for (size_t i = 0; i < docs.size(); ++i)
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(docs[i].data()), docs[i].size()), want[i]);
  }
  ASSERT_EQ(byNs["app.empty"].size(), 1u);
  EXPECT_EQ(byNs["app.empty"][0].Values.at(5), "0");

  // One end request, after the last slice; nothing written meanwhile, so
  // the end is the start.
  EXPECT_EQ(EndRequests(), 1u);
  bool ended = false;
  for (const auto& r : backup.Requests()) {
    if (r.Path.find("/sync/v2/end/") != std::string::npos) {
      EXPECT_EQ(r.Path, "/backup/sync/v2/end/key/rs0/" + sync->RemoteId().Hex() + "/" + StartText(newest));
      ended = true;
    }
    if (r.Path.find("/sync/v2/slice/") != std::string::npos) {
      EXPECT_FALSE(ended) << "a slice after the end";
    }
  }

  // The copy read on the sync-eligible secondary only.
  for (const auto& cmd : db->RecentCommands())
    if (cmd.name == "find" || cmd.name == "getMore") {
      EXPECT_EQ(cmd.member, 1) << cmd.name;
    }

  auto logs = ShippedMessages();
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[0], "info New sync. RsId: rs0 SyncId: " + sync->RemoteId().String() + " Syncing from: [" +
                         db->Address(1) + "]");
  EXPECT_EQ(logs[1], "info Ending sync. ID: " + sync->RemoteId().String());
  EXPECT_EQ(logs[2], "info Finished sync.");
  for (auto& l : backup.Logs()) EXPECT_EQ(l.Logger, "agent.sync.rs0." + sync->RemoteId().Hex());
}

TEST_F(SyncTest, OnlyLocalUploadsNothingAndEndsAtTheStart) {
  auto sync = New();
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->Run().ok());
  EXPECT_TRUE(SlicesByNs().empty());
  ASSERT_EQ(backup.Syncs().size(), 1u);
  EXPECT_EQ(backup.Syncs()[0].End, StartText(start));
}

// A write after the start was read moves the end past it: the end request
// carries the newest position read after the copy. The session that the
// constructor opened is closed when Run ends, not only when the sync object
// goes.
TEST_F(SyncTest, EndIsTheNewestPositionAndRunClosesTheSession) {
  Fill("a", "c", 5);
  auto sync = New();
  ASSERT_TRUE(sync);
  ASSERT_TRUE(db->Insert("a", "c", B(R"({"_id": 100})")));
  auto newest = db->AppendOplogEntry();
  ASSERT_EQ(backup.Syncs().size(), 1u);
  ASSERT_NE(backup.Syncs()[0].Start, StartText(newest));
  EXPECT_GT(db->OpenConnections(), 0);
  EXPECT_TRUE(sync->Run().ok());
  EXPECT_EQ(backup.Syncs()[0].End, StartText(newest));
  EXPECT_TRUE(Eventually([&] { return db->OpenConnections() == 0; })) << db->OpenConnections();
}

// Run after a failed step: the error it returns, the record it ships,
// whether the end went out, and the session closed on each way out.
TEST_F(SyncTest, FailedStepsOfRunAreReportedWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after the registration
    std::string err;                // the first line of Run's error
    std::string record;             // the error record shipped last
    size_t ends;                    // end requests sent
  };
  const std::string live = "[" + db->Address(1) + "]";
  const std::vector<Case> cases = {
      {"database listing", [&] { db->FailNext("listDatabases", 8010, "no names"); },
       "Error getting database names. Err: no names", "Error sending sync slices.", 0},
      {"end position", [&] { db->FailNext(vexno_test::FailSpec{"find", "local.oplog.rs", 8011, "oplog gone"}); },
       "Error getting last oplog timestamp. Err: FindOne failed. Live Servers: " + live + " Err: oplog gone",
       "Error finishing sync.", 0},
      // The cause alone follows "Err: ".
      {"end report", [&] { backup.AddFault(Fault::StatusNotOk("/sync/v2/end/", "ERROR", "end refused")); },
       "Error ending sync. Err: Expected `status`: `OK`. Received: `ERROR` Message: `end refused`",
       "Error finishing sync.", 1},
  };
  Fill("a", "c", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backup.ClearFaults();
    backup.ClearRecords();
    auto sync = New();
    ASSERT_TRUE(sync);
    c.arrange();
    scrivel::Error err = sync->Run();
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.IsStack());
    EXPECT_EQ(err.Message().substr(0, err.Message().find('\n')), c.err);
    EXPECT_EQ(EndRequests(), c.ends);
    auto logs = backup.Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().Level, "error");
    EXPECT_EQ(logs.back().Message, c.record);
    EXPECT_EQ(logs.back().Throwable.rfind(c.err, 0), 0u) << logs.back().Throwable;
    EXPECT_FALSE(sync->IsAlive());
    EXPECT_TRUE(Eventually([&] { return db->OpenConnections() == 0; })) << db->OpenConnections();
    db->ClearFailures();
  }
}

// With the product's slicer values (no options given): a slice is cut once
// its documents reach 10 MiB, a document that would take it past 15 MiB
// opens the next one, and a slice stays open while the copy waits over a
// second for the next batch.
TEST_F(SyncTest, CollectionsAreSlicedWithTheProductValues) {
  vexno_test::Options opts;
  opts.members = 2;
  opts.stamp_zero_timestamps = true;
  opts.max_batch_bytes = 6'500'000;  // two of the documents below per reply
  auto s = vexno_test::Server::Start(opts);
  ASSERT_TRUE(s.has_value()) << s.error();
  db = std::move(*s);
  db->AppendOplogEntry();
  // Documents of 3,000,000 bytes: three stay below 10 MiB, four reach it,
  // and five still fit under 15 MiB.
  Fill("a", "c", 5, 3'000'000 - 24);
  const auto want = db->ReadCollection("a", "c");
  ASSERT_EQ(want.size(), 5u);
  for (const auto& d : want) ASSERT_EQ(d.size(), 3'000'000u);
  auto sync = initsync::Sync::NewSync(Source(), client);
  ASSERT_TRUE(sync.has_value()) << sync.error().Text();
  db->DelayCommand("getMore", 1500ms);
  EXPECT_TRUE((*sync)->Run().ok());
  EXPECT_GE(db->CommandCount("getMore"), 2);  // the copy did wait for its batches

  auto slices = SlicesByNs()["a.c"];
  ASSERT_EQ(slices.size(), 2u);
  std::vector<vexno::Document> docs;
  for (const auto& sl : slices) {
    EXPECT_FALSE(sl.Rejected) << sl.RejectReason;
    docs.insert(docs.end(), sl.Docs.begin(), sl.Docs.end());
  }
  EXPECT_EQ(slices[0].Values.at(5), "4");
  EXPECT_EQ(slices[0].UncompressedBytes, 12'000'000u);
  EXPECT_EQ(slices[1].Values.at(5), "1");
  ASSERT_EQ(docs.size(), want.size());
  for (size_t i = 0; i < docs.size(); ++i)
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(docs[i].data()), docs[i].size()) == want[i]) << i;
}

TEST_F(SyncTest, KillDuringTheFirstDatabaseLetsItFinishAndReportsNoEnd) {
  Fill("a", "c1", 40);
  Fill("a", "c2", 40);
  Fill("b", "c", 5);
  backup.AddFault(Fault::Delayed("/sync/v2/slice/", 30ms));
  auto sync = New();
  ASSERT_TRUE(sync);
  scrivel::Error err;
  std::thread run([&] { err = sync->Run(); });
  ASSERT_TRUE(Eventually([&] { return !SlicesByNs().empty(); }));
  sync->Kill();
  run.join();
  EXPECT_EQ(err.Message(), "Shutdown called during sync.");
  auto byNs = SlicesByNs();
  EXPECT_EQ(NsRuns(), (std::vector<std::string>{"a.c1", "a.c2"}));
  EXPECT_EQ(byNs.count("b.c"), 0u);
  EXPECT_EQ(EndRequests(), 0u);
  auto logs = ShippedMessages();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind("error Error sending sync slices. | Shutdown called during sync.", 0), 0u) << logs.back();
  EXPECT_NE(logs.back().find("Shutdown called during sync."), std::string::npos);
}

// A kill while the copy is in the last database it copies: the stop flag is
// looked at before every database of the listing, "local" included, so the
// sync still ends normally only when no name at all follows.
struct KillCase {
  const char* db;   // the only database copied
  const char* err;  // Run's error, "" for none
  size_t ends;      // end requests
};

class SyncKillTest : public SyncTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(SyncKillTest, KillDuringTheLastCopiedDatabase) {
  Fill(GetParam().db, "c", 40);
  backup.AddFault(Fault::Delayed("/sync/v2/slice/", 30ms));
  auto sync = New();
  ASSERT_TRUE(sync);
  scrivel::Error err;
  std::thread run([&] { err = sync->Run(); });
  ASSERT_TRUE(Eventually([&] { return !SlicesByNs().empty(); }));
  sync->Kill();
  run.join();
  EXPECT_EQ(err.ok() ? "" : err.Message(), GetParam().err);
  EXPECT_EQ(EndRequests(), GetParam().ends);
  EXPECT_EQ(NsRuns(), (std::vector<std::string>{std::string(GetParam().db) + ".c"}));
}

INSTANTIATE_TEST_SUITE_P(Kill, SyncKillTest,
                         ::testing::Values(KillCase{"z", "", 1},  // after "local": no name follows
                                           KillCase{"k", "Shutdown called during sync.", 0}),  // "local" follows
                         [](const auto& info) { return std::string(info.param.db); });

TEST_F(SyncTest, FailedUploadEndsTheSyncPromptlyWithoutAnEnd) {
  // Enough documents to fill the slicer's input queue while uploads fail.
  Fill("a", "c", 3000, 20);
  Fill("b", "c", 2);
  backup.AddFault(Fault::StatusNotOk("/sync/v2/slice/", "ERROR", "no room"));
  auto sync = New();
  ASSERT_TRUE(sync);
  auto t0 = std::chrono::steady_clock::now();
  scrivel::Error err = sync->Run();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("Error syncing a collection. Namespace: `a.c` Err: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("no room"), std::string::npos) << err.Message();
  // Every upload attempt was for the first collection.
  size_t attempts = 0;
  for (const auto& r : backup.Requests()) {
    if (r.Path.find("/sync/v2/slice/") == std::string::npos) continue;
    ++attempts;
    EXPECT_NE(r.Path.find("/a.c/"), std::string::npos) << r.Path;
  }
  EXPECT_GT(attempts, 0u);
  EXPECT_EQ(EndRequests(), 0u);
  EXPECT_FALSE(sync->IsAlive());
}

TEST_F(SyncTest, CursorErrorUploadsWhatWasReadAndFails) {
  Fill("a", "c", 300, 10);
  auto sync = New();
  ASSERT_TRUE(sync);
  db->FailNext("getMore", 8001, "cursor went away");
  scrivel::Error err = sync->Run();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("Error syncing a collection. Namespace: `a.c` Err: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("cursor went away"), std::string::npos) << err.Message();
  // The documents of the first batch were handed on before the failed
  // getMore: they all reach the server, in order, before Run returns.
  std::vector<vexno::Document> docs;
  auto byNs = SlicesByNs();
  for (auto& s : byNs["a.c"]) docs.insert(docs.end(), s.Docs.begin(), s.Docs.end());
  auto want = db->ReadCollection("a", "c");
  ASSERT_GT(docs.size(), 0u);
  ASSERT_LT(docs.size(), want.size());
  for (size_t i = 0; i < docs.size(); ++i)
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(docs[i].data()), docs[i].size()), want[i]);
  EXPECT_EQ(EndRequests(), 0u);
}

TEST_F(SyncTest, CursorTimingOutBehindSlowUploadsFailsTheCollection) {
  // A server that reaps cursors idle for 50 ms and sends small batches: the
  // copy's cursor idles while the hand-off waits for slow uploads.
  vexno_test::Options opts;
  opts.members = 2;
  opts.stamp_zero_timestamps = true;
  opts.cursor_idle_timeout = 50ms;
  opts.max_batch_bytes = 4096;
  auto s = vexno_test::Server::Start(opts);
  ASSERT_TRUE(s.has_value()) << s.error();
  db = std::move(*s);
  db->AppendOplogEntry();
  Fill("a", "c", 1000, 100);
  backup.AddFault(Fault::Delayed("/sync/v2/slice/", 150ms));
  auto sync = New();
  ASSERT_TRUE(sync);
  scrivel::Error err = sync->Run();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("Error syncing a collection. Namespace: `a.c` Err: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("not found"), std::string::npos) << err.Message();
  // What was read before the cursor went reached the server, in order.
  std::vector<vexno::Document> docs;
  auto byNs = SlicesByNs();
  for (auto& sl : byNs["a.c"]) docs.insert(docs.end(), sl.Docs.begin(), sl.Docs.end());
  auto want = db->ReadCollection("a", "c");
  ASSERT_LT(docs.size(), want.size());
  for (size_t i = 0; i < docs.size(); ++i)
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(docs[i].data()), docs[i].size()), want[i]);
  EXPECT_EQ(EndRequests(), 0u);
}

TEST_F(SyncTest, FailingConstructorRegistersNothingAndClosesItsSession) {
  Fill("shop", "c", 2);
  struct Case {
    const char* name;
    std::function<void()> arrange;  // sets the fault up
    std::string prefix;             // the error's message begins with it
    std::string cause;              // and holds this
    uint16_t port = 0;              // another sync-eligible port (0: member 1)
  };
  const std::string live = "[" + db->Address(1) + "]";
  std::vector<Case> cases = {
      {"dial", [] {}, "Error getting a session. Err: ", "", testsupport::ClosedPort()},
      {"empty oplog", [&] { db->TruncateOplog(1000); },
       "Error getting the oplog timestamp Err: FindOne failed. Live Servers: " + live + " Err: ", "not found"},
      {"oplog query",
       [&] {
         db->FailNext(vexno_test::FailSpec{"find", "local.oplog.rs", 8001, "oplog gone"});
       },
       "Error getting the oplog timestamp Err: FindOne failed. Live Servers: " + live + " Err: ", "oplog gone"},
      {"database listing", [&] { db->FailNext("listDatabases", 8002, "no listing"); },
       "Error collecting meta info. Err: ", "no listing"},
      {"count",
       [&] {
         db->FailNext(vexno_test::FailSpec{"count", "shop.c", 8003, "no count"});
       },
       "Error collecting meta info. Err: ", "no count"},
      {"index iteration",
       [&] {
         db->FailNext(vexno_test::FailSpec{"find", "shop.system.indexes", 8004, "no indexes"});
       },
       "Error collecting meta info. Err: ", "no indexes"},
      {"namespace lookup",
       [&] {
         db->FailNext(vexno_test::FailSpec{"find", "shop.system.namespaces", 8005, "no catalog"});
       },
       "Error collecting meta info. Err: ", "no catalog"},
      {"collstats", [&] { db->FailNext("collStats", 8006, "no stats"); },
       "Error collecting meta info. Err: ", "no stats"},
      {"registration refused", [&] { backup.AddFault(Fault::StatusNotOk("/sync/v2/start/", "ERROR", "not now", 1)); },
       "Error posting sync. Err: ", "not now"},
      {"NaN in an index document",
       [&] {
         auto r = vexno::Dial(
             vexno::DialInfo{.Addrs = {db->Address(0)}, .Direct = true, .Timeout = testsupport::kDialTimeout});
         ASSERT_TRUE(r.has_value());
         auto made = r->DB("shop").Run(vexno::Document::FromJson(
             R"({"createIndexes": "c", "indexes": [{"key": {"x": 1}, "name": "x_1", "w": {"$numberDouble": "NaN"}}]})").value());
         ASSERT_TRUE(made.has_value()) << made.error().Text();
         r->Close();
       },
       "Error posting sync. Err: Error encoding bson to bytes. Err: ", "Failed to json encode a bson.D value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Eventually([&] { return db->OpenConnections() == 0; }));
    c.arrange();
    // A dial to the closed port fails only once its timeout is out.
    auto sync = initsync::Sync::NewSync(Source(c.port, c.port ? 1s : testsupport::kDialTimeout), client, options);
    ASSERT_FALSE(sync.has_value());
    EXPECT_TRUE(sync.error().IsStack());
    EXPECT_EQ(sync.error().Message().rfind(c.prefix, 0), 0u) << sync.error().Message();
    EXPECT_NE(sync.error().Message().find(c.cause), std::string::npos) << sync.error().Message();
    EXPECT_TRUE(backup.Syncs().empty());
    // The session it opened is closed: no connection stays open.
    EXPECT_TRUE(Eventually([&] { return db->OpenConnections() == 0; })) << db->OpenConnections();
    db->ClearFailures();
    if (db->ReadOplog().empty()) db->AppendOplogEntry();
  }
}

}  // namespace
