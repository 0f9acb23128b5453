// The real agent binary takes a cluster snapshot: one router, two shards and
// one config server, their oplog tails running. The backup server sees the
// registration and the end; the router sees the balancer switched off and
// back on; every shard and the config server get exactly one token, which
// their tails upload with a real timestamp.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "tests/e2e/child.h"
#include "tests/support/backup_server.h"
#include "tests/support/vexno_server.h"
#include "vexno/bson.h"

namespace {

using namespace std::chrono_literals;
using vexno_test::Topology;

const std::string kApiKey = "e2e-Shot-Key-7788";
const std::string kShotId = "5f1e2d3c4b5a69788796a5b4";
const int64_t kShotHash = -1422855569564693465;  // the hash of kShotId

vexno::Document Doc(const vexno_test::Bson& b) {
  auto d = vexno::Document::FromBytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  return d ? *d : vexno::Document();
}

bool IsToken(const vexno::Document& d) {
  auto o = d.Get("o");
  return d.Get("op") && d.Get("op")->AsString() == "n" && o && o->type() == vexno::Value::Type::Document &&
         o->AsDocument().Get("clustershotId") && o->AsDocument().Get("clustershotId")->AsString() == kShotId;
}

// An oplog entry of about 1 KiB.
vexno_test::Bson Filler(vexno_test::Timestamp ts, int64_t h) {
  return vexno_test::OplogEntry(ts, h, "i", "app.events",
                                *vexno_test::FromJson("{\"_id\": 1, \"pad\": \"" + std::string(940, 'x') + "\"}"));
}

struct Source {
  std::string rsId;
  std::unique_ptr<vexno_test::Server> server;
};

TEST(ClustershotEndToEnd, BalancerOffTokensEverywhereBalancerBackOn) {
  auto start = [](Topology topology, const std::string& name) {
    vexno_test::Options o;
    o.topology = topology;
    o.members = 1;
    o.set_name = name;
    o.stamp_zero_timestamps = true;
    auto s = vexno_test::Server::Start(o);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? std::move(*s) : nullptr;
  };
  auto router = start(Topology::kRouter, "router");
  std::vector<Source> sources;
  sources.push_back({"rs1", start(Topology::kReplicaSet, "rs1")});
  sources.push_back({"rs2", start(Topology::kReplicaSet, "rs2")});
  sources.push_back({"cfgA", start(Topology::kConfigServer, "cfgA")});
  ASSERT_TRUE(router && sources[0].server && sources[1].server && sources[2].server);

  auto host = [](const vexno_test::Server& s) {
    return nlohmann::ordered_json{{"hostname", "127.0.0.1"}, {"port", s.Port(0)}};
  };
  // Each source tails from its newest entry.
  auto state = [&](nlohmann::ordered_json doc, vexno_test::Server& s) {
    auto [ts, h] = s.AppendOplogEntry(std::nullopt, int64_t{0x4321} << 20);
    doc["hosts"] = {host(s)};
    doc["sync"] = {{"required", 0}};
    doc["lastOplogSliceTimestamp"] = {{"t", ts.t}, {"i", ts.i}};
    doc["lastOplogHash"] = h;
    return doc;
  };
  nlohmann::ordered_json cluster = {
      {"clusterId", "c1"},
      {"syncPointRequired", true},
      {"vexnoses", {host(*router)}},
      {"configs", {state({{"rsId", "cfgA"}}, *sources[2].server)}},
      {"shards",
       {state({{"rsId", "rs1"}, {"shardName", "s1"}}, *sources[0].server),
        state({{"rsId", "rs2"}, {"shardName", "s2"}}, *sources[1].server)}}};
  testsupport::BackupServer backup;
  ASSERT_EQ(backup.Start(), "");
  backup.SetNextClustershotId(kShotId);
  backup.SetConf(kApiKey, {{"isPrimary", true}, {"replicaSets", nlohmann::ordered_json::object()}, {"clusters", {cluster}}});

  e2e::TempDir dir;
  dir.Write("local.config", "apiKey=" + kApiKey + "\nmothership=" + backup.Address() + "\nhttps=false\n");
  e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());

  auto shotRequests = [&] {
    std::vector<std::string> out;
    for (const auto& r : backup.Requests()) {
      size_t at = r.Path.find("/backup/clustershot/v2/");
      if (at == std::string::npos) continue;
      std::string rest = r.Path.substr(at + 23);
      size_t key = rest.find("/" + kApiKey);
      out.push_back(r.Method + " " + rest.substr(0, key) + rest.substr(key + kApiKey.size() + 1));
    }
    return out;
  };
  ASSERT_TRUE(backup.WaitFor([&](testsupport::BackupServer&) { return shotRequests().size() >= 2; }, 60s))
      << agent.Stderr().substr(0, 4000);
  EXPECT_EQ(shotRequests(), (std::vector<std::string>{"POST start/c1", "POST end/c1/" + kShotId}));
  // Reported: the server stops asking for it, so the agent's next cycle (a
  // minute after its first, which a slow run reaches) starts no other.
  cluster["syncPointRequired"] = false;
  backup.SetConf(kApiKey, {{"isPrimary", true}, {"replicaSets", nlohmann::ordered_json::object()}, {"clusters", {cluster}}});

  // The restore follows the report.
  auto restored = [&] {
    auto settings = router->ReadCollection("config", "settings");
    return settings.size() == 1 && vexno_test::ToJson(settings[0]) == R"({ "_id" : "balancer", "stopped" : false })";
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !restored() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(restored()) << agent.Stderr().substr(0, 4000);

  // The router: the setting read, the switch-off (an upsert waiting for one
  // server up to an hour), the lock poll, then the restore without upsert.
  std::vector<std::string> routerSaw;
  for (const auto& c : router->RecentCommands()) {
    vexno::Document body = Doc(c.body);
    if (c.name == "find") routerSaw.push_back("find " + body.Get("find")->AsString());
    if (c.name != "update") continue;
    vexno::Document u = body.Get("updates")->AsArray().at(0).AsDocument();
    vexno::Document wc = body.Get("writeConcern")->AsDocument();
    routerSaw.push_back("update " + u.Get("u")->String() + " upsert " + u.Get("upsert")->String() + " w " +
                        wc.Get("w")->String() + " wtimeout " + wc.Get("wtimeout")->String());
  }
  EXPECT_EQ(routerSaw, (std::vector<std::string>{
                           "find settings",
                           R"(update { "$set" : { "stopped" : true } } upsert true w 1 wtimeout 3600000)",
                           "find locks",
                           R"(update { "$set" : { "stopped" : false } } upsert false w 1 wtimeout 3600000)",
                       }));

  // One token per source, fields in order, stamped by the server.
  std::map<std::string, vexno::Document> tokens;
  for (auto& s : sources) {
    for (const auto& e : s.server->ReadOplog()) {
      vexno::Document d = Doc(e);
      if (!IsToken(d)) continue;
      EXPECT_FALSE(tokens.contains(s.rsId)) << s.rsId << " holds two tokens";
      tokens[s.rsId] = d;
    }
    ASSERT_TRUE(tokens.contains(s.rsId)) << s.rsId;
    const vexno::Document& t = tokens[s.rsId];
    EXPECT_EQ(t.Keys(), (std::vector<std::string>{"ts", "ns", "op", "o", "h"})) << s.rsId;
    EXPECT_NE(t.Get("ts")->AsTimestamp().value, 0u) << s.rsId;
    EXPECT_EQ(t.Get("h")->type(), vexno::Value::Type::Int64);
    EXPECT_EQ(t.Get("h")->AsInt64(), kShotHash) << s.rsId;
    // 10 MiB more makes the tail cut a slice at once.
    for (int i = 0; i < 10240; ++i) s.server->AppendOplog(Filler(s.server->NextTimestamp(), int64_t{i + 1} << 24));
  }

  // Each tail uploads its source's token as the server stamped it.
  auto uploaded = [&](const std::string& rsId) -> std::optional<vexno::Document> {
    for (const auto& slice : backup.Slices()) {
      if (slice.Kind != testsupport::SliceKind::Oplog || slice.Values.empty() || slice.Values[0] != rsId) continue;
      for (const auto& d : slice.Docs)
        if (IsToken(d)) return d;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(backup.WaitFor(
      [&](testsupport::BackupServer&) { return uploaded("rs1") && uploaded("rs2") && uploaded("cfgA"); }, 90s))
      << agent.Stderr().substr(0, 4000);
  for (const auto& s : sources) {
    auto got = uploaded(s.rsId);
    ASSERT_TRUE(got) << s.rsId;
    EXPECT_EQ(*got, tokens[s.rsId]) << s.rsId;
  }

  std::vector<std::string> shipped;
  for (const auto& l : backup.Logs())
    if (l.Logger == "agent.clustershot.c1") shipped.push_back(l.Level + " " + l.Message);
  EXPECT_EQ(shipped, (std::vector<std::string>{"info New clustershot. ClusterId: c1", "info Finishing clustershot."}));
  EXPECT_TRUE(agent.Running());
  agent.Stop(SIGKILL);
  EXPECT_EQ(agent.Stderr().find(kApiKey), std::string::npos);
}

}  // namespace
