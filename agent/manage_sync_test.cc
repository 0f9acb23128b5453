// The supervisor's sync manager and the hand-off of a new sync's start to
// the tail of the same source, in-process, against the Vexno test server and
// the test backup server.
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "components/logger/logger.h"
#include "tests/support/backup_server.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackupServer;
using testsupport::Fault;
using testsupport::Position;

const std::string kKey = "sync-Key-0123456789";

Position Pos(const std::pair<vexno_test::Timestamp, int64_t>& p) { return {p.first.t, p.first.i, p.second}; }
std::string TimeFormat(const Position& p) { return std::to_string(p.T) + ":" + std::to_string(p.I); }

template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class ManageSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* server : {&db, &other}) {
      vexno_test::Options o;
      o.members = 1;
      o.stamp_zero_timestamps = true;
      auto s = vexno_test::Server::Start(o);
      ASSERT_TRUE(s.has_value()) << s.error();
      *server = std::move(*s);
    }
    ASSERT_EQ(backup.Start(), "");
    mothership::MothershipOptions mo;
    mo.RetryPause = 1ms;
    mo.RetryNotice = [](const std::string&) {};
    mo.ConfOptions.dialTimeout = testsupport::kDialTimeout;
    auto c = mothership::Mothership::NewMothership(kKey, backup.Address(), "false", mo);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client = *c;
    agent::AgentOptions ao;
    ao.tail.maxPeriod = 200ms;
    ao.tail.readWait = 100ms;
    ao.sync.minSliceSize = 2000;
    ao.sync.maxSliceSize = 4000;
    ao.sync.sliceTimeout = 5s;
    agent = std::make_unique<agent::Agent>(client, logger::DefaultLogger("agent", client), ao);
  }
  void TearDown() override {
    if (agent) agent->KillAllAndJoin();
  }

  // rs0 on `db` and rs1 on `other`, with their sync "required" values.
  void SetConf(int required0, int required1, Position start0, Position start1) {
    auto doc = BackupServer::ReplicaSetConf("rs0", {db->Address(0)}, required0, start0);
    doc["replicaSets"]["rs1"] =
        BackupServer::ReplicaSetConf("rs1", {other->Address(0)}, required1, start1)["replicaSets"]["rs1"];
    backup.SetConf(kKey, doc);
  }

  std::vector<testsupport::ReceivedSlice> OplogSlices(const std::string& rs) {
    std::vector<testsupport::ReceivedSlice> out;
    for (auto& s : backup.Slices())
      if (s.Kind == testsupport::SliceKind::Oplog && !s.Rejected && s.Values.at(0) == rs) out.push_back(s);
    return out;
  }
  // True when an oplog slice of `rs` bounded below by `from` holds `entry`.
  bool Delivered(const std::string& rs, const Position& from, const Position& entry) {
    for (auto& s : OplogSlices(rs)) {
      if (s.Values.at(1) != TimeFormat(from)) continue;
      for (auto& d : s.Docs)
        if (d.GetLast("h")->AsInt64() == entry.Hash) return true;
    }
    return false;
  }
  bool Logged(const std::string& text) {
    for (auto& l : backup.Logs())
      if ((l.Message + "\n" + l.Throwable).find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<vexno_test::Server> db, other;
  BackupServer backup;
  std::shared_ptr<mothership::Mothership> client;
  std::unique_ptr<agent::Agent> agent;
};

TEST_F(ManageSyncTest, NewSyncRestartsOnlyItsOwnSourcesTailFromItsStart) {
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(db->Insert("app", "c", *vexno_test::FromJson(R"({"pad": ")" + std::string(100, 'x') + "\"}")));
  Position e0 = Pos(db->AppendOplogEntry(std::nullopt, 1000));
  Position f0 = Pos(other->AppendOplogEntry(std::nullopt, 2000));

  // Cycle 1: both sources tail from the configuration's positions.
  SetConf(0, 0, e0, f0);
  agent->RunCycle();
  ASSERT_TRUE(agent->tails.contains("rs0") && agent->tails.contains("rs1"));
  auto tail0 = agent->tails["rs0"], tail1 = agent->tails["rs1"];
  EXPECT_TRUE(agent->syncs.empty());

  // Cycle 2: rs0 asks for a sync (and its tail); uploads are slowed so the
  // copy outlasts the next cycles.
  Position e1 = Pos(db->AppendOplogEntry(std::nullopt, 3000));
  backup.AddFault(Fault::Delayed("/sync/v2/slice/", 150ms));
  SetConf(2, 0, e0, f0);
  agent->RunCycle();
  ASSERT_TRUE(agent->syncs.contains("rs0"));
  EXPECT_FALSE(agent->syncs.contains("rs1"));
  ASSERT_EQ(backup.Syncs().size(), 1u);
  EXPECT_EQ(backup.Syncs()[0].Start, TimeFormat(e1));
  // rs0's tail was replaced by one that starts at the sync's start; rs1's was not.
  EXPECT_FALSE(tail0->IsAlive());
  ASSERT_TRUE(agent->tails.contains("rs0"));
  EXPECT_NE(agent->tails["rs0"], tail0);
  EXPECT_EQ(agent->tails["rs1"], tail1);
  EXPECT_TRUE(tail1->IsAlive());

  // A write made during the copy reaches the server through the new tail,
  // in slices bounded below by the sync's start.
  Position e2 = Pos(db->AppendOplogEntry(std::nullopt, 4000));
  EXPECT_TRUE(Eventually([&] { return Delivered("rs0", e1, e2); }));

  // Cycle 3, still asked for, while the sync runs: neither a second sync
  // nor a new tail.
  auto tail0b = agent->tails["rs0"];
  ASSERT_TRUE(agent->syncs["rs0"]->IsAlive());
  agent->RunCycle();
  EXPECT_EQ(backup.Syncs().size(), 1u);
  EXPECT_EQ(agent->tails["rs0"], tail0b);

  // The configuration stops asking: the sync still runs to its end.
  SetConf(0, 0, e0, f0);
  agent->RunCycle();
  EXPECT_TRUE(Eventually([&] { return backup.Syncs()[0].End.has_value(); }));
  // The end is recorded by the server before the task logs its finish.
  EXPECT_TRUE(Eventually([&] { return Logged("Finished sync."); }));
  EXPECT_EQ(agent->tails["rs0"], tail0b);
}

TEST_F(ManageSyncTest, FailingSyncEndsItsSourcesTurnAndLeavesNoSessionOpen) {
  Position e0 = Pos(db->AppendOplogEntry(std::nullopt, 1000));
  Position f0 = Pos(other->AppendOplogEntry(std::nullopt, 2000));
  ASSERT_TRUE(db->Insert("app", "c", *vexno_test::FromJson(R"({"x": 1})")));
  db->FailNext(vexno_test::FailSpec{"listDatabases", "", 8100, "listing refused", vexno_test::FailMode::kCommandError, -1});
  SetConf(2, 0, e0, f0);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    agent->RunCycle();
    // No tail for the failing source; the other source is handled as usual.
    EXPECT_FALSE(agent->tails.contains("rs0"));
    EXPECT_FALSE(agent->syncs.contains("rs0"));
    EXPECT_TRUE(agent->tails.contains("rs1"));
    // Each failed constructor closed the session it opened.
    EXPECT_TRUE(Eventually([&] { return db->OpenConnections() == 0; })) << db->OpenConnections();
  }
  EXPECT_TRUE(backup.Syncs().empty());
  EXPECT_TRUE(Logged("Error starting syncs. RsId: rs0 Err: Error collecting meta info. Err: listing refused"));

  // Once the source answers, the next cycle starts the sync and the tail.
  db->ClearFailures();
  agent->RunCycle();
  EXPECT_TRUE(agent->syncs.contains("rs0"));
  EXPECT_TRUE(agent->tails.contains("rs0"));
}

}  // namespace
