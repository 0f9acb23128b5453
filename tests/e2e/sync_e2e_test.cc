// The real agent binary copies a replica set while a writer inserts,
// updates and deletes, and restarts the source's tail from the sync's
// start: the copied documents with every entry that the new tail uploaded
// applied to them equal the database at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "tests/e2e/child.h"
#include "tests/support/backup_server.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"
#include "vexno/session.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackupServer;
using testsupport::ReceivedSlice;
using testsupport::SliceKind;

const std::string kApiKey = "e2e-Sync-Key-7788";

vexno_test::Bson Doc(int64_t id, const std::string& tag, size_t pad) {
  return *vexno_test::FromJson(R"({"_id": {"$numberLong": ")" + std::to_string(id) + R"("}, "tag": ")" + tag +
                               R"(", "pad": ")" + std::string(pad, 'p') + "\"}");
}

// A collection's documents by the relaxed JSON of their _id.
using Contents = std::map<std::string, std::string>;
std::string IdKey(const vexno::Document& d) { return d.Get("_id") ? d.Get("_id")->String() : "<none>"; }
std::string Bytes(const vexno::Document& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

TEST(SyncEndToEnd, CopyPlusTailFromTheStartEqualsTheDatabase) {
  vexno_test::Options opts;
  opts.members = 3;
  opts.stamp_zero_timestamps = true;
  auto started = vexno_test::Server::Start(opts);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& db = *started;

  // Several databases and collections, one of 50,000 documents.
  const std::vector<std::pair<std::string, std::string>> colls = {
      {"app", "big"}, {"app", "small"}, {"crm", "notes"}, {"crm", "users"}};
  const std::map<std::string, int> sizes = {{"app.big", 50000}, {"app.small", 100}, {"crm.notes", 40}, {"crm.users", 300}};
  for (const auto& [d, c] : colls)
    for (int i = 0; i < sizes.at(d + "." + c); ++i) ASSERT_TRUE(db->Insert(d, c, Doc(i, "seed", 250)));
  auto e0 = db->AppendOplogEntry(std::nullopt, 4096);

  BackupServer::Options bo;
  bo.SyncModel = true;
  BackupServer backup(bo);
  ASSERT_EQ(backup.Start(), "");
  auto conf = BackupServer::ReplicaSetConf("rs0", db->Addresses(), 2, testsupport::Position{e0.first.t, e0.first.i, 4096});
  // Only the last member (a secondary) may serve the sync.
  for (int m = 0; m < 2; ++m) conf["replicaSets"]["rs0"]["hosts"][m]["syncEligible"] = false;
  backup.SetConf(kApiKey, conf);
  // Slow uploads: the copy lasts seconds while the writer goes on.
  backup.AddFault(testsupport::Fault::Delayed("/sync/v2/slice/", 800ms));

  // The writer: inserts, replacements and deletes on every collection.
  std::atomic<bool> stop{false};
  std::atomic<int> ops{0};
  std::thread writer([&] {
    auto session =
        vexno::Dial(vexno::DialInfo{.Addrs = {db->Address(0)}, .Direct = true, .Timeout = testsupport::kDialTimeout});
    ASSERT_TRUE(session.has_value());
    std::mt19937 rng(7);
    int64_t next = 1000000;
    while (!stop.load()) {
      const auto& [d, c] = colls[rng() % colls.size()];
      const int existing = sizes.at(d + "." + c);
      switch (rng() % 3) {
        case 0:
          ASSERT_TRUE(db->Insert(d, c, Doc(next++, "new", 200)));
          break;
        case 1:
          ASSERT_TRUE(db->Upsert(d, c, Doc(rng() % existing, "updated-" + std::to_string(ops.load()), 150)));
          break;
        default: {
          auto del = vexno::Document::FromJson(R"({"delete": ")" + c + R"(", "deletes": [{"q": {"_id": {"$numberLong": ")" +
                                               std::to_string(rng() % existing) + R"("}}, "limit": 1}]})");
          ASSERT_TRUE(session->DB(d).Run(*del).has_value());
        }
      }
      ++ops;
      std::this_thread::sleep_for(3ms);
    }
    session->Close();
  });

  e2e::TempDir dir;
  dir.Write("local.config", "apiKey=" + kApiKey + "\nmothership=" + backup.Address() + "\nhttps=false\n");
  e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
  const bool ended = backup.WaitFor([](BackupServer& b) { auto s = b.Syncs(); return !s.empty() && s[0].End; }, 120s);
  stop = true;
  writer.join();
  ASSERT_TRUE(ended) << agent.Stderr().substr(0, 6000);
  auto reads = db->RecentCommands();
  EXPECT_GT(ops.load(), 100);

  // Push every written entry out through the tail: no-op fillers past one
  // slice's 10 MiB make it cut without waiting for the slice age.
  auto lastReal = db->LastOplogEntry();
  ASSERT_TRUE(lastReal);
  const auto lastPos = *vexno_test::OplogPosition(*lastReal);
  for (int i = 0; i < 11; ++i) {
    auto filler = vexno_test::FromJson(R"({"pad": ")" + std::string(1 << 20, 'f') + "\"}");
    db->AppendOplog(vexno_test::OplogEntry(db->NextTimestamp(), 77, "n", "", *filler));
  }
  auto oplogSlices = [&] {
    std::vector<ReceivedSlice> out;
    for (auto& s : backup.Slices())
      if (s.Kind == SliceKind::Oplog && s.Values.at(0) == "rs0") out.push_back(s);
    return out;
  };
  auto holdsLast = [&](BackupServer&) {
    for (auto& s : oplogSlices())
      for (auto& d : s.Docs)
        if (d.GetLast("ts")->AsTimestamp().value == lastPos.first.Value()) return true;
    return false;
  };
  ASSERT_TRUE(backup.WaitFor(holdsLast, 60s)) << agent.Stderr().substr(0, 6000);
  agent.Stop(SIGKILL);

  // One registration, its meta information describing the four collections.
  auto syncs = backup.Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  const auto& sync = syncs[0];
  ASSERT_EQ(sync.Meta["namespaces"].size(), 4u);
  for (size_t i = 0; i < colls.size(); ++i)
    EXPECT_EQ(sync.Meta["namespaces"][i]["ns"], colls[i].first + "." + colls[i].second);

  // The sync's slices: none rejected (the server checks ids, start and
  // numbering from 0 per namespace), namespaces one after another, the end
  // request after the last of them.
  std::map<std::string, Contents> copied;
  std::vector<std::string> runs;
  for (auto& s : backup.Slices()) {
    if (s.Kind != SliceKind::Sync) continue;
    EXPECT_FALSE(s.Rejected) << s.RejectReason;
    if (runs.empty() || runs.back() != s.Values.at(2)) runs.push_back(s.Values.at(2));
    for (auto& d : s.Docs) copied[s.Values.at(2)][IdKey(d)] = Bytes(d);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"app.big", "app.small", "crm.notes", "crm.users"}));
  size_t ends = 0, slicesAfterEnd = 0;
  for (auto& r : backup.Requests()) {
    if (r.Path.find("/sync/v2/end/") != std::string::npos) ++ends;
    if (ends && r.Path.find("/sync/v2/slice/") != std::string::npos) ++slicesAfterEnd;
  }
  EXPECT_EQ(ends, 1u);
  EXPECT_EQ(slicesAfterEnd, 0u);

  // The copy read on the sync-eligible secondary.
  size_t copyReads = 0;
  for (auto& c : reads) {
    if ((c.name == "find" || c.name == "getMore") && (c.db == "app" || c.db == "crm")) {
      ++copyReads;
      EXPECT_EQ(c.member, 2) << c.name << " on " << c.db;
    }
  }
  EXPECT_GT(copyReads, 0u);

  // Decisive: the copy, with every entry after the start that the new tail
  // uploaded applied in order, equals the database.
  std::string prev = sync.Start;
  std::string oldPrev;  // where the replaced tail's chain of slices has got to
  bool fromStart = false;
  for (auto& s : oplogSlices()) {
    EXPECT_FALSE(s.Rejected) << s.RejectReason;
    if (s.Values.at(1) == sync.Start) fromStart = true;
    if (!fromStart || (s.Values.at(1) == oldPrev && oldPrev != prev)) {
      // A slice of the tail from before the sync; the replaced tail may
      // still finish an upload after its successor began.
      oldPrev = s.Values.at(2);
      continue;
    }
    EXPECT_EQ(s.Values.at(1), prev) << "gap or overlap between slices";
    prev = s.Values.at(2);
    for (auto& e : s.Docs) {
      std::string op = e.Get("op")->AsString();
      if (op == "n") continue;
      std::string ns = e.Get("ns")->AsString();
      const vexno::Document o = e.Get("o")->AsDocument();
      if (op == "i") copied[ns][IdKey(o)] = Bytes(o);
      else if (op == "u") copied[ns][IdKey(e.Get("o2")->AsDocument())] = Bytes(o);
      else if (op == "d") copied[ns].erase(IdKey(o));
      else ADD_FAILURE() << "unexpected op " << op;
    }
  }
  EXPECT_TRUE(fromStart) << "no tail slice starts at the sync's start " << sync.Start;
  for (const auto& [d, c] : colls) {
    SCOPED_TRACE(d + "." + c);
    Contents want;
    for (const auto& raw : db->ReadCollection(d, c)) {
      auto doc = vexno::Document::FromBytes(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
      want[IdKey(*doc)] = raw;
    }
    const Contents& got = copied[d + "." + c];
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "copy plus tail differs from the database";
  }

  // The records of the sync and of the restarted tail.
  const std::string err = agent.Stderr();
  EXPECT_NE(err.find("New sync. RsId: rs0 SyncId: ObjectIdHex(\"" + sync.SyncId + "\") Syncing from: [" +
                     db->Address(2) + "]"),
            std::string::npos);
  EXPECT_NE(err.find("Ending sync. ID: ObjectIdHex(\"" + sync.SyncId + "\")"), std::string::npos);
  EXPECT_NE(err.find("Finished sync."), std::string::npos);
  EXPECT_NE(err.find("New tail. RsId: rs0"), std::string::npos);
  EXPECT_EQ(err.find(kApiKey), std::string::npos);
}

}  // namespace
