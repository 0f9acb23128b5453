// The supervisor's cycle as a table: a configuration document, the tasks in
// the registries before the cycle (alive or ended), and what the cycle must
// leave behind: which entries stay, which tasks were told to stop, and the
// records it writes. The tasks are stand-ins, so the rules of the cycle are
// seen apart from any real task.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "scrivel/test_appenders.h"
#include "tests/support/backup_server.h"
#include "tests/support/net.h"

namespace {

using namespace std::chrono_literals;

const std::string kApiKey = "k3y-Table-0123456789";
const std::string kNotPrimary =
    "Detected the possibility of another agent running.  Waiting a few minutes to make sure I'm the only agent.";

// A task that only records being told to stop. The supervisor calls it on
// its own thread only.
class FakeTask final : public agent::Process {
 public:
  explicit FakeTask(bool alive) : alive_(alive) {}
  bool IsAlive() override { return alive_ && !killed_; }
  void Kill() override { killed_ = true; }
  void Join() override {}
  bool Ended() override { return !IsAlive(); }
  bool killed() const { return killed_; }

 private:
  const bool alive_;
  bool killed_ = false;
};

enum class Reg { Tails, Syncs, Fetches, Clustershots, CommonPoints };

agent::Registry& RegistryOf(agent::Agent& a, Reg r) {
  switch (r) {
    case Reg::Tails: return a.tails;
    case Reg::Syncs: return a.syncs;
    case Reg::Fetches: return a.fetches;
    case Reg::Clustershots: return a.clustershots;
    case Reg::CommonPoints: return a.commonPoints;
  }
  return a.tails;
}

// A task in a registry before the cycle, and what the cycle must do to it.
struct Task {
  Reg reg;
  std::string key;
  bool alive;
  bool kept;    // still the registry's entry under `key` after the cycle
  bool killed;  // told to stop
};

// A record the cycle writes at info or above; `prefix`: the message starts
// with `text` (an error's text follows it).
struct Record {
  scrivel::Level level;
  std::string text;
  bool prefix = false;
};

// A replica-set document "rs0" whose member nothing listens on.
std::string Source(uint16_t port, const std::string& more) {
  return R"({"isPrimary": true, "clusters": [], "replicaSets": {"rs0": {"hosts": [{"hostname": "127.0.0.1", "port": )" +
         std::to_string(port) + "}], " + more + "}}}";
}

TEST(SupervisorTableTest, CycleOverFlagsAndLiveTasks) {
  testsupport::BackupServer backup;
  ASSERT_EQ(backup.Start(), "");
  mothership::MothershipOptions mo;
  mo.ConfOptions.dialTimeout = 300ms;
  auto client = mothership::Mothership::NewMothership(kApiKey, backup.Address(), "false", mo);
  ASSERT_TRUE(client.has_value());
  const uint16_t port = testsupport::ClosedPort();
  const std::string start = R"("lastOplogSliceTimestamp": {"t": 5, "i": 1}, "lastOplogHash": 7)";
  const std::string points = R"("commonPoints": [{"ts": {"t": 5, "i": 1}, "h": 7}])";

  struct Row {
    std::string name;
    std::string doc;
    std::vector<Task> tasks;
    std::vector<Record> records;
  };
  const std::vector<Row> rows = {
      {"not primary: nothing removed, stopped or started",
       R"({"isPrimary": false, "replicaSets": {}, "clusters": []})",
       {{Reg::Tails, "rs0", false, true, false},
        {Reg::CommonPoints, "rs0", false, true, false},
        {Reg::Tails, "gone", true, true, false},
        {Reg::Syncs, "gone", true, true, false}},
       {{scrivel::Level::Info, kNotPrimary}}},
      {"no sources: ended tasks of every kind removed; tails, syncs and fetches stopped, the rest not",
       R"({"isPrimary": true, "replicaSets": {}, "clusters": []})",
       {{Reg::Tails, "t", true, true, true},
        {Reg::Syncs, "s", true, true, true},
        {Reg::Fetches, "f", true, true, true},
        {Reg::CommonPoints, "c", true, true, false},
        {Reg::Clustershots, "k", true, true, false},
        {Reg::Tails, "dead", false, false, false},
        {Reg::Syncs, "dead", false, false, false},
        {Reg::Fetches, "dead", false, false, false},
        {Reg::Clustershots, "dead", false, false, false},
        {Reg::CommonPoints, "dead", false, false, false}},
       {}},
      {"oplog turned off: the running tail is stopped and stays until it reads as ended",
       Source(port, R"("sync": {"required": 1}, )" + start),
       {{Reg::Tails, "rs0", true, true, true}},
       {}},
      {"oplog on and a tail alive: it is kept as it is",
       Source(port, R"("sync": {"required": 0}, )" + start),
       {{Reg::Tails, "rs0", true, true, false}},
       {}},
      {"oplog on without a start: the tail manager fails",
       Source(port, R"("sync": {"required": 0})"),
       {},
       {{scrivel::Level::Error, "Error starting tails. RsId: rs0 Err: Nil oplog start. RsId: rs0", true}}},
      {"common points while a test runs: no second test; the tail is stopped",
       Source(port, R"("sync": {"required": 0}, )" + points),
       {{Reg::Tails, "rs0", true, true, true}, {Reg::CommonPoints, "rs0", true, true, false}},
       {{scrivel::Level::Warn, "Common points task is still running."}}},
      {"an ended common-point test is cleared, so a new one is tried",
       Source(port, R"("sync": {"required": 0}, )" + points),
       {{Reg::CommonPoints, "rs0", false, false, false}},
       {{scrivel::Level::Error, "Error starting a common points task.\n", true}}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto rec = std::make_shared<scrivel_test::RecordingAppender>();
    agent::Agent a(*client, scrivel::Logger("agent", {rec}));
    std::vector<std::shared_ptr<FakeTask>> fakes;
    for (const auto& t : row.tasks) {
      fakes.push_back(std::make_shared<FakeTask>(t.alive));
      RegistryOf(a, t.reg)[t.key] = fakes.back();
    }
    backup.SetConfText(kApiKey, row.doc);

    a.RunCycle();

    for (size_t n = 0; n < row.tasks.size(); ++n) {
      const Task& t = row.tasks[n];
      SCOPED_TRACE(std::to_string(static_cast<int>(t.reg)) + "/" + t.key);
      auto& reg = RegistryOf(a, t.reg);
      auto it = reg.find(t.key);
      EXPECT_EQ(it != reg.end() && it->second == fakes[n], t.kept);
      EXPECT_EQ(fakes[n]->killed(), t.killed);
    }
    std::vector<scrivel::LogPtr> got;
    for (const auto& log : rec->logs())
      if (log->Level >= scrivel::Level::Info) got.push_back(log);
    ASSERT_EQ(got.size(), row.records.size()) << (got.empty() ? "" : got[0]->Message());
    for (size_t n = 0; n < got.size(); ++n) {
      EXPECT_EQ(got[n]->Level, row.records[n].level);
      if (row.records[n].prefix)
        EXPECT_TRUE(got[n]->Message().starts_with(row.records[n].text)) << got[n]->Message();
      else
        EXPECT_EQ(got[n]->Message(), row.records[n].text);
    }
    a.KillAllAndJoin();
  }
  backup.Stop();
}

// The first manager that fails ends its source's turn: with the oplog asked
// for but no start to tail from, the tail manager fails, and the common-point
// test that the same source asks for waits for a later cycle. (A document
// cannot ask for both at once; the sync and fetch managers fail the same way
// ahead of the common-point manager.)
TEST(SupervisorTableTest, AFailingManagerEndsTheSourcesTurn) {
  testsupport::BackupServer backup;
  ASSERT_EQ(backup.Start(), "");
  auto client = mothership::Mothership::NewMothership(kApiKey, backup.Address(), "false", {});
  ASSERT_TRUE(client.has_value());
  auto rec = std::make_shared<scrivel_test::RecordingAppender>();
  agent::Agent a(*client, scrivel::Logger("agent", {rec}));

  auto rs = std::make_shared<conf::ReplicaSet>();
  rs->Id = "rs0";
  rs->Members = {conf::Host{"127.0.0.1", testsupport::ClosedPort(), true}};
  rs->DialTimeout = 300ms;
  auto state = std::make_shared<conf::State>();
  state->RunOplog = true;
  state->TestCommonPoints = true;
  state->CommonPoints = std::vector<slice::OplogIDPtr>{std::make_shared<const slice::OplogID>(slice::OplogID{1, 2})};
  rs->state = state;
  conf::Conf c;
  c.IsPrimary = true;
  c.ReplicaSets.push_back(rs);
  c.Replicables.push_back(rs);

  a.manageReplicaSets(c);

  auto logs = rec->logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0]->Message().starts_with("Error starting tails. RsId: rs0 Err: Nil oplog start.")) << logs[0]->Message();
  EXPECT_TRUE(a.commonPoints.empty());
  a.KillAllAndJoin();
  backup.Stop();
}

}  // namespace
