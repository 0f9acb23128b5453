// The real agent binary fetches the documents that the backup server lists
// after a sync: the registration, then each namespace's slices in order,
// then one end report with the newest oplog position.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "tests/e2e/child.h"
#include "tests/support/backup_server.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;

// Seeds a test database, gives a backup server the ids to ask for, runs the agent against both and
// then checks what the server recorded. The documents, the id list and the configuration are all
// in place before the agent starts, since it acts on them without further prompting. The agent is
// killed before the recorded fetch, requests and slices are compared.
const std::string kApiKey = "e2e-Fetch-Key-8086";

// Uses EXPECT because a fatal ASSERT returns no value and so cannot stand in a function that
// returns a document; bad JSON yields a recorded failure and an empty document.
vexno::Document Doc(std::string_view json) {
  auto d = vexno::Document::FromJson(json);
  EXPECT_TRUE(d.has_value()) << json;
  return d ? *d : vexno::Document();
}

TEST(FetchEndToEnd, UploadsListedDocumentsInOrderThenReportsTheEnd) {
  vexno_test::Options opts;
  opts.members = 1;
  auto db = vexno_test::Server::Start(opts);
  ASSERT_TRUE(db.has_value()) << db.error();
  testsupport::BackupServer::Options bo;
  bo.FetchModel = true;
  testsupport::BackupServer backup(bo);
  ASSERT_EQ(backup.Start(), "");

  // A failed ASSERT leaves only this lambda, so the test records it and goes on to the next
  // insert.
  auto insert = [&](const std::string& d, const std::string& c, std::string_view json) {
    auto doc = vexno_test::FromJson(json);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    ASSERT_TRUE((*db)->Insert(d, c, *doc).has_value());
  };
  // Each id has a different shape, and n tells the documents apart when their order is checked.
  insert("app", "users", R"({"_id": {"$oid": "5a0b1c2d3e4f5a6b7c8d9e0f"}, "n": 1})");
  insert("app", "users", R"({"_id": "ann", "n": 2})");
  insert("app", "users", R"({"_id": 42, "n": 3})");
  insert("app", "users", R"({"_id": 1.5, "n": 4})");
  insert("app", "users", R"({"_id": {"k": 1, "j": 2}, "n": 5})");
  insert("app", "users", R"({"_id": {"$numberLong": "9000000000"}, "n": 6})");
  // The collection name itself holds dots, so the database name ends at the first dot of the
  // namespace.
  insert("logs", "2024.01.events", R"({"_id": 1, "msg": "dotted"})");
  insert("logs", "2024.01.events", R"({"_id": 2, "msg": "dotted too"})");
  // The newest oplog entry, with a negative hash: the fetch's end.
  auto newest = (*db)->AppendOplogEntry(std::nullopt, -123456789);

  // The order differs from that of the inserts, so a result in insertion order would fail. Of the
  // eight app.users ids, six have a document.
  backup.SetMissingDocs("sync-9", Doc(R"({
    "app.users": [{"$numberLong": "9000000000"}, "ann", {"k": 1, "j": 2}, "deleted-since",
                  {"$gte": ""}, 1.5, {"$oid": "5a0b1c2d3e4f5a6b7c8d9e0f"}, {"$numberInt": "42"}],
    "logs.2024.01.events": [2, 1],
    "app.nothing": []})"));
  testsupport::Position pos{newest.first.t, newest.first.i, newest.second};
  auto conf = testsupport::BackupServer::ReplicaSetConf("rs0", {(*db)->Address(0)}, 3, pos);
  // Must be the id given to SetMissingDocs, which the slices are later expected to carry.
  conf["replicaSets"]["rs0"]["sync"]["syncId"] = "sync-9";
  backup.SetConf(kApiKey, conf);

  e2e::TempDir dir;
  dir.Write("local.config", "apiKey=" + kApiKey + "\nmothership=" + backup.Address() + "\nhttps=false\n");
  e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
  // The end report comes last, so once it is there the slices have been recorded too.
  ASSERT_TRUE(backup.WaitFor(
      [](testsupport::BackupServer& b) {
        auto f = b.Fetches();
        return !f.empty() && f[0].End.has_value();
      },
      30s))
      << agent.Stderr().substr(0, 4000);
  EXPECT_TRUE(agent.Running());
  agent.Stop(SIGKILL);

  auto fetches = backup.Fetches();
  ASSERT_EQ(fetches.size(), 1u);
  const auto& f = fetches[0];
  const std::string newestText = std::to_string(newest.first.t) + ":" + std::to_string(newest.first.i);
  EXPECT_EQ(f.SyncId, "sync-9");
  EXPECT_EQ(f.Start, newestText);
  // The end carries the hash after a slash, sign included, while the start is the timestamp alone:
  // 100:1 would end as 100:1/-123456789.
  EXPECT_EQ(*f.End, newestText + "/-123456789");
  EXPECT_TRUE(agent.Stderr().find("Starting fetch. RsId: rs0 Sync ID: sync-9 Fetch ID: " + f.FetchId) !=
              std::string::npos);

  // Request order: the registration, every slice, then the end.
  std::vector<std::string> kinds;
  for (const auto& r : backup.Requests()) {
    if (r.Path.find("/startMissingDocs/") != std::string::npos) kinds.push_back("start");
    if (r.Path.find("/missingDocsSlice/") != std::string::npos) kinds.push_back("slice");
    if (r.Path.find("/endMissingDocs/") != std::string::npos) kinds.push_back("end");
  }
  // Three slices for three listed namespaces: the one with an empty list still gets its own.
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "slice", "slice", "slice", "end"}));

  // One slice per namespace (none reaches a size or age cut), numbered 0,
  // counts as announced, documents in list order; ids without a document and
  // operator-shaped ids are left out.
  std::map<std::string, std::vector<vexno::Document>> byNs;
  for (const auto& s : backup.Slices()) {
    if (s.Kind != testsupport::SliceKind::Fetch) continue;
    EXPECT_FALSE(s.Rejected) << s.RejectReason;
    ASSERT_EQ(s.Values.size(), 5u);
    EXPECT_EQ(s.Values[0], "sync-9");
    EXPECT_EQ(s.Values[1], f.FetchId);
    EXPECT_EQ(s.Values[3], "0");
    EXPECT_EQ(s.Values[4], std::to_string(s.Docs.size()));
    EXPECT_EQ(s.Encoding, "snappy");
    byNs[s.Values[2]] = s.Docs;
  }
  // Checked before the lookups below, because operator[] adds a missing key.
  ASSERT_EQ(byNs.size(), 3u);
  std::vector<int> users;
  for (const auto& d : byNs["app.users"]) users.push_back(d.Get("n")->AsInt32());
  // By n: the 64-bit id is 6, "ann" 2, the k/j document 5, 1.5 is 4, the object id 1 and 42 is 3.
  EXPECT_EQ(users, (std::vector<int>{6, 2, 5, 4, 1, 3}));
  std::vector<std::string> events;
  for (const auto& d : byNs["logs.2024.01.events"]) events.push_back(d.Get("msg")->AsString());
  EXPECT_EQ(events, (std::vector<std::string>{"dotted too", "dotted"}));
  EXPECT_TRUE(byNs["app.nothing"].empty());

  EXPECT_EQ(agent.Stderr().find(kApiKey), std::string::npos);
}

}  // namespace
