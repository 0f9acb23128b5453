// The supervisor's cluster-snapshot managers, in-process, against the test
// backup server and test Vexno servers (a router, one shard, one config
// server).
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

const std::string kKey = "cs-Key-0123456789";

class ManageClustershotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [server, topology, name] : {std::tuple{&router, vexno_test::Topology::kRouter, "r"},
                                          std::tuple{&shard, vexno_test::Topology::kReplicaSet, "rs1"},
                                          std::tuple{&config, vexno_test::Topology::kConfigServer, "cfg"}}) {
      vexno_test::Options o;
      o.topology = topology;
      o.members = 1;
      o.set_name = name;
      auto s = vexno_test::Server::Start(o);
      ASSERT_TRUE(s.has_value()) << s.error();
      *server = std::move(*s);
    }
    ASSERT_EQ(backup.Start(), "");
    mothership::MothershipOptions mo;
    mo.ConfOptions.dialTimeout = testsupport::kDialTimeout;
    auto c = mothership::Mothership::NewMothership(kKey, backup.Address(), "false", mo);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client = *c;
    agent::AgentOptions ao;
    ao.clustershot.LockWait = 20s;
    agent = std::make_unique<agent::Agent>(client, logger::DefaultLogger("agent", client), ao);
  }

  void TearDown() override {
    if (agent) agent->KillAllAndJoin();
  }

  static nlohmann::ordered_json Host(const vexno_test::Server& s) {
    return {{"hostname", "127.0.0.1"}, {"port", s.Port(0)}};
  }
  nlohmann::ordered_json Cluster(const std::string& id, bool required) {
    nlohmann::ordered_json none = {{"required", -1}};
    return {{"clusterId", id},
            {"syncPointRequired", required},
            {"vexnoses", {Host(*router)}},
            {"configs", {{{"rsId", "cfgA"}, {"hosts", {Host(*config)}}, {"sync", none}}}},
            {"shards", {{{"rsId", "rs1"}, {"shardName", "s1"}, {"hosts", {Host(*shard)}}, {"sync", none}}}}};
  }
  void Cycle(std::vector<nlohmann::ordered_json> clusters) {
    backup.SetConf(kKey, {{"isPrimary", true}, {"replicaSets", nlohmann::ordered_json::object()}, {"clusters", clusters}});
    agent->RunCycle();
  }
  // Paths of the snapshot requests ("start/c1", "end/c1/<id>", ...) after
  // the API key, in order.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    const std::string base = "/backup/clustershot/v2/";
    for (const auto& r : backup.Requests()) {
      if (!r.Path.starts_with(base)) continue;
      std::string rest = r.Path.substr(base.size());
      size_t key = rest.find("/" + kKey);
      out.push_back(rest.substr(0, key) + rest.substr(key + kKey.size() + 1));
    }
    return out;
  }
  std::vector<std::string> Shipped(const std::string& logger) {
    std::vector<std::string> out;
    for (const auto& l : backup.Logs())
      if (l.Logger == logger) out.push_back(l.Level + " " + l.Message);
    return out;
  }
  void SetLock(int state) {
    auto lock = vexno_test::FromJson(R"({"_id": "balancer", "state": )" + std::to_string(state) + "}");
    ASSERT_TRUE(router->Upsert("config", "locks", *lock));
  }
  // Waits up to 30 s for the snapshot's thread to end.
  void JoinSnapshot(const std::string& id) {
    ASSERT_TRUE(agent->clustershots.contains(id));
    auto shot = agent->clustershots[id];
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !shot->Ended() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(shot->Ended()) << "the snapshot has not ended within 30 s";
    EXPECT_FALSE(shot->IsAlive());
  }

  std::unique_ptr<vexno_test::Server> router, shard, config;
  BackupServer backup;
  std::shared_ptr<mothership::Mothership> client;
  std::unique_ptr<agent::Agent> agent;
};

// The agent binary builds its supervisor with the default options: each
// snapshot it starts waits up to one hour for the balancer's lock.
TEST(ManageClustershotDefaults, TheLockWaitIsOneHour) {
  EXPECT_EQ(agent::AgentOptions{}.clustershot.LockWait, std::chrono::hours(1));
}

TEST_F(ManageClustershotTest, NotAskedStartsNothing) {
  Cycle({Cluster("c1", false)});
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(agent->clustershots.empty());
  EXPECT_TRUE(Shipped("agent.clustershot.c1").empty());
  EXPECT_EQ(router->CommandCount("find"), 0);
}

// Two clusters with one id: the second finds the first one's entry.
TEST_F(ManageClustershotTest, SameIdTwiceGetsOneSnapshot) {
  backup.SetNextClustershotId("id1");
  Cycle({Cluster("c1", true), Cluster("c1", true)});
  ASSERT_EQ(agent->clustershots.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(JoinSnapshot("c1"));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"start/c1", "end/c1/id1"}));
  EXPECT_EQ(Shipped("agent.clustershot.c1"),
            (std::vector<std::string>{"info New clustershot. ClusterId: c1", "info Finishing clustershot."}));
}

// A reply without an id: the start record is shipped, the supervisor logs
// the failure, nothing is registered, and the next cycle tries again.
TEST_F(ManageClustershotTest, FailedStartIsLoggedAndRetriedNextCycle) {
  backup.AddFault(Fault::WithBody("clustershot/v2/start", R"({"status":"OK"})", 200, 1));
  Cycle({Cluster("c1", true)});
  EXPECT_TRUE(agent->clustershots.empty());
  EXPECT_EQ(Shipped("agent.clustershot.c1"), std::vector<std::string>{"info New clustershot. ClusterId: c1"});
  auto errors = Shipped("agent");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], R"(error Failed to take a clustershot. ClusterId: c1 Err: No clustershotId found. Response: {"status":"OK"})");

  backup.SetNextClustershotId("id2");
  Cycle({Cluster("c1", true)});
  ASSERT_NO_FATAL_FAILURE(JoinSnapshot("c1"));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"start/c1", "start/c1", "end/c1/id2"}));
}

// A reply that repeats the API key: the record quotes the reply with the key
// masked, on standard error and in the shipped record alike.
TEST_F(ManageClustershotTest, FailedStartRecordMasksTheKey) {
  backup.AddFault(Fault::WithBody("clustershot/v2/start", nlohmann::json{{"status", "OK"}, {"echo", kKey}}.dump()));
  testing::internal::CaptureStderr();
  Cycle({Cluster("c1", true)});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(agent->clustershots.empty());
  const std::string record = R"(Failed to take a clustershot. ClusterId: c1 Err: No clustershotId found. Response: )"
                             R"({"echo":"********","status":"OK"})";
  EXPECT_EQ(Shipped("agent"), std::vector<std::string>{"error " + record});
  EXPECT_NE(err.find("[agent.error]"), std::string::npos) << err;
  EXPECT_NE(err.find(record), std::string::npos) << err;
  EXPECT_EQ(err.find(kKey), std::string::npos) << err;
}

// A running snapshot keeps its slot, also when its cluster leaves the
// configuration; once it has ended, the next cycle that still asks starts a
// fresh one with a new id.
TEST_F(ManageClustershotTest, OneSnapshotAtATimeThenAFreshOne) {
  SetLock(2);
  backup.SetNextClustershotId("id1");
  Cycle({Cluster("c1", true)});
  ASSERT_TRUE(agent->clustershots.contains("c1"));
  auto first = agent->clustershots["c1"];
  Cycle({Cluster("c1", true)});
  Cycle({});
  EXPECT_EQ(agent->clustershots["c1"], first);
  EXPECT_TRUE(first->IsAlive());
  EXPECT_EQ(Requests(), std::vector<std::string>{"start/c1"});

  SetLock(0);
  ASSERT_NO_FATAL_FAILURE(JoinSnapshot("c1"));
  backup.SetNextClustershotId("id2");
  Cycle({Cluster("c1", true)});
  ASSERT_TRUE(agent->clustershots.contains("c1"));
  EXPECT_NE(agent->clustershots["c1"], first);
  ASSERT_NO_FATAL_FAILURE(JoinSnapshot("c1"));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"start/c1", "end/c1/id1", "start/c1", "end/c1/id2"}));
}

}  // namespace
