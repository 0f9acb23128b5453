// The cluster snapshot against test Vexno servers: a query router, two
// shards (one-member replica sets) and a config server, with a fake backup
// server behind the snapshot's view.
#include "components/clustershot/clustershot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;
using vexno_test::FailMode;
using vexno_test::FailSpec;
using vexno_test::Topology;

// The backup server as the snapshot sees it: records every call and every
// shipped record ("<level> <message>").
class FakeView final : public clustershot::CSMothership {
 public:
  scrivel::Error Append(const scrivel::LogPtr& log) override {
    std::lock_guard l(mu);
    prefixes.push_back(log->Prefix);
    records.push_back(std::string(scrivel::Type(log->Level)) + " " + log->Message());
    return scrivel::Error();
  }
  scrivel::Error BalancerUnstoppable(const clustershot::Clustershot& cs) override {
    return report(cs, "unstoppable");
  }
  scrivel::Error FailedClustershot(const clustershot::Clustershot& cs, const std::vector<std::string>& f) override {
    return report(cs, scrivel::Sprintf("failed %v", f));
  }
  scrivel::Error FinishClustershot(const clustershot::Clustershot& cs) override { return report(cs, "finish"); }
  std::expected<nlohmann::json, scrivel::Error> PostClustershot(const std::string& clusterId) override {
    std::lock_guard l(mu);
    posted.push_back(clusterId);
    if (!postError.ok()) return std::unexpected(postError);
    return reply;
  }

  std::vector<std::string> Reports() {
    std::lock_guard l(mu);
    return reports;
  }
  std::vector<std::string> Records() {
    std::lock_guard l(mu);
    return records;
  }

  nlohmann::json reply = {{"status", "OK"}, {"clustershotId", "cs1"}};
  scrivel::Error postError;
  // Runs inside each report, before it is recorded.
  std::function<void(const clustershot::Clustershot&)> onReport;
  std::mutex mu;
  std::vector<std::string> posted, reports, records, prefixes;

 private:
  scrivel::Error report(const clustershot::Clustershot& cs, std::string what) {
    if (onReport) onReport(cs);
    std::lock_guard l(mu);
    reports.push_back(what + " " + cs.ClusterId + "/" + cs.Id);
    return scrivel::Error();
  }
};

std::unique_ptr<vexno_test::Server> Start(Topology topology, const std::string& name = "") {
  vexno_test::Options o;
  o.topology = topology;
  o.members = 1;
  if (!name.empty()) o.set_name = name;
  auto s = vexno_test::Server::Start(o);
  EXPECT_TRUE(s.has_value()) << s.error();
  return s ? std::move(*s) : nullptr;
}

vexno_test::Bson Json(std::string_view text) {
  auto b = vexno_test::FromJson(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : vexno_test::Bson();
}

vexno::Document Doc(const vexno_test::Bson& b) {
  auto d = vexno::Document::FromBytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  return d ? *d : vexno::Document();
}

// One router, shards s1 and s2, config server cfgA.
class ClusterFixture : public ::testing::Test {
 public:
  void SetUp() override {
    router = Start(Topology::kRouter);
    s1 = Start(Topology::kReplicaSet, "rs1");
    s2 = Start(Topology::kReplicaSet, "rs2");
    cfg = Start(Topology::kConfigServer);
    ASSERT_TRUE(router && s1 && s2 && cfg);
    auto r = std::make_shared<conf::VexnoS>();
    r->Host = {"127.0.0.1", router->Port(0), true};
    r->DialTimeout = testsupport::kDialTimeout;
    routers = {r};
    shards = {Shard("s1", "rs1", s1->Port(0)), Shard("s2", "rs2", s2->Port(0))};
    auto c = std::make_shared<conf::Config>();
    c->Id = "cfgA";
    c->Host = {"127.0.0.1", cfg->Port(0), true};
    c->DialTimeout = testsupport::kDialTimeout;
    configs = {c};
  }

  static conf::ShardPtr Shard(const std::string& name, const std::string& rsId, uint16_t port,
                              std::chrono::milliseconds dialTimeout = testsupport::kDialTimeout) {
    auto rs = std::make_shared<conf::ReplicaSet>();
    rs->Id = rsId;
    rs->Members.push_back(conf::Host{"127.0.0.1", port, true});
    rs->DialTimeout = dialTimeout;
    rs->state = std::make_shared<conf::State>();
    auto s = std::make_shared<conf::Shard>();
    s->Name = name;
    s->RS = rs;
    return s;
  }

  // The lock wait is kept short: the router keeps the last 1000 commands
  // only, and the polls follow one another without a pause.
  std::shared_ptr<clustershot::Clustershot> New(std::chrono::milliseconds lockWait = 20ms) {
    auto cs = clustershot::Clustershot::NewClustershot("c1", routers, configs, shards, view, {lockWait});
    EXPECT_TRUE(cs.has_value()) << cs.error().Text();
    return cs ? *cs : nullptr;
  }

  // The router's balancer setting as relaxed JSON; "none" without one.
  std::string Setting() {
    for (const auto& d : router->ReadCollection("config", "settings")) {
      if (Doc(d).Get("_id")->AsString() == "balancer") return vexno_test::ToJson(d);
    }
    return "none";
  }

  // The router's commands on config.settings and config.locks, in order:
  // "find settings", "upsert {...} w 1/3600000", "update {...} w 1/3600000",
  // "find locks"; consecutive lock polls counted as "find locks xN".
  std::vector<std::string> RouterTrace() {
    std::vector<std::string> out;
    int polls = 0;
    auto flush = [&] {
      if (polls > 0) out.push_back(polls == 1 ? "find locks" : "find locks x" + std::to_string(polls));
      polls = 0;
    };
    for (const auto& c : router->RecentCommands()) {
      vexno::Document body = Doc(c.body);
      if (c.name == "find" && body.Get("find")->AsString() == "locks") {
        ++polls;
        continue;
      }
      flush();
      if (c.name == "find") {
        out.push_back("find " + body.Get("find")->AsString());
      } else if (c.name == "update") {
        vexno::Document u = body.Get("updates")->AsArray().at(0).AsDocument();
        auto upsert = u.Get("upsert");
        vexno::Document wc = body.Get("writeConcern") ? body.Get("writeConcern")->AsDocument() : vexno::Document();
        out.push_back(std::string(upsert && upsert->AsBool() ? "upsert " : "update ") + u.Get("q")->String() + " " +
                      u.Get("u")->String() + " w " + (wc.Get("w") ? wc.Get("w")->String() : "-") + "/" +
                      (wc.Get("wtimeout") ? wc.Get("wtimeout")->String() : "-"));
      }
    }
    flush();
    return out;
  }

  // How many token entries of snapshot `id` the server's oplog holds.
  static int Tokens(vexno_test::Server& s, const std::string& id) {
    int n = 0;
    for (const auto& e : s.ReadOplog()) {
      vexno::Document d = Doc(e);
      auto o = d.Get("o");
      if (d.Get("op") && d.Get("op")->AsString() == "n" && o && o->type() == vexno::Value::Type::Document &&
          o->AsDocument().Get("clustershotId") && o->AsDocument().Get("clustershotId")->AsString() == id)
        ++n;
    }
    return n;
  }
  // The token count of s1, s2 and cfgA, as "s1 s2 cfgA" digits.
  std::string TokenCounts(const std::string& id = "cs1") {
    return std::to_string(Tokens(*s1, id)) + std::to_string(Tokens(*s2, id)) + std::to_string(Tokens(*cfg, id));
  }

  std::unique_ptr<vexno_test::Server> router, s1, s2, cfg;
  std::vector<conf::VexnoSPtr> routers;
  std::vector<conf::ShardPtr> shards;
  std::vector<conf::ConfigPtr> configs;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
};

const std::string kFind = "find settings";
const std::string kUpsert = R"(upsert { "_id" : "balancer" } { "$set" : { "stopped" : true } } w 1/3600000)";
const std::string kRestart = R"(update { "_id" : "balancer" } { "$set" : { "stopped" : false } } w 1/3600000)";

// Every path of one snapshot: what the router saw, the report, the balancer
// setting left behind, the tokens and the warn records.
TEST_F(ClusterFixture, RunCases) {
  struct Case {
    std::string name;
    std::function<void(ClusterFixture&)> setup;
    std::vector<std::string> trace;    // RouterTrace; "find locks*" matches any number of polls
    std::string report;                // without the " c1/cs1" suffix
    std::string setting;               // Setting() after the run
    std::string tokens;                // TokenCounts() after the run
    std::vector<std::string> warnings; // starts of the warn records, in order
  };
  const std::string on = R"({ "_id" : "balancer", "stopped" : false })";
  const std::string off = R"({ "_id" : "balancer", "stopped" : true })";
  auto setBalancer = [](const char* json) {
    return [json](ClusterFixture& f) { ASSERT_TRUE(f.router->Upsert("config", "settings", Json(json))); };
  };
  auto setLock = [](const char* json) {
    return [json](ClusterFixture& f) { ASSERT_TRUE(f.router->Upsert("config", "locks", Json(json))); };
  };
  auto fail = [](std::function<vexno_test::Server&(ClusterFixture&)> server, FailSpec spec) {
    return [server, spec](ClusterFixture& f) { server(f).FailNext(spec); };
  };
  auto routerOf = [](ClusterFixture& f) -> vexno_test::Server& { return *f.router; };
  const std::vector<Case> cases = {
      {"balancer on: switched off, then back on after the report", setBalancer(R"({"_id": "balancer", "stopped": false})"),
       {kFind, kUpsert, "find locks", kRestart}, "finish", on, "111", {}},
      {"no setting: created off, then set on", {}, {kFind, kUpsert, "find locks", kRestart}, "finish", on, "111", {}},
      {"setting without stopped counts as on", setBalancer(R"({"_id": "balancer", "mode": "full"})"),
       {kFind, kUpsert, "find locks", kRestart}, "finish",
       R"({ "_id" : "balancer", "mode" : "full", "stopped" : false })", "111", {}},
      {"balancer already off: nothing written, stays off", setBalancer(R"({"_id": "balancer", "stopped": true})"),
       {kFind, "find locks"}, "finish", off, "111", {}},
      {"stopped of another type: nothing written anywhere", setBalancer(R"({"_id": "balancer", "stopped": "yes"})"),
       {kFind}, "unstoppable", R"({ "_id" : "balancer", "stopped" : "yes" })", "000",
       {"warn Error stopping balancer\nUnexpected balancer record: { \"_id\" : \"balancer\", \"stopped\" : \"yes\" }"}},
      {"lock state int64 0 is busy: switched back on after the limit",
       setLock(R"({"_id": "balancer", "state": {"$numberLong": "0"}})"),
       {kFind, kUpsert, "find locks*", kRestart}, "unstoppable", on, "000",
       {"warn Error stopping balancer\nBalancer failed to stop."}},
      {"lock state double 0.0 is busy", setLock(R"({"_id": "balancer", "state": {"$numberDouble": "0.0"}})"),
       {kFind, kUpsert, "find locks*", kRestart}, "unstoppable", on, "000",
       {"warn Error stopping balancer\nBalancer failed to stop."}},
      {"no lock state is busy", setLock(R"({"_id": "balancer", "who": "x"})"),
       {kFind, kUpsert, "find locks*", kRestart}, "unstoppable", on, "000",
       {"warn Error stopping balancer\nBalancer failed to stop."}},
      {"no lock document is busy; an operator's switched-off balancer stays off",
       [](ClusterFixture& f) {
         ASSERT_TRUE(f.router->DropCollection("config", "locks"));
         ASSERT_TRUE(f.router->Upsert("config", "settings", Json(R"({"_id": "balancer", "stopped": true})")));
       },
       {kFind, "find locks*"}, "unstoppable", off, "000", {"warn Error stopping balancer\nBalancer failed to stop."}},
      {"no query router: nothing dialed", [](ClusterFixture& f) { f.routers.clear(); }, {}, "unstoppable", "none",
       "000", {"warn Error stopping balancer\nNo query router to stop the balancer through. ClusterId: c1"}},
      {"router unreachable",
       [](ClusterFixture& f) {
         auto r = std::make_shared<conf::VexnoS>(*f.routers[0]);
         r->Host.Port = testsupport::ClosedPort();
         r->DialTimeout = 300ms;
         f.routers = {r, f.routers[0]};  // only the first is tried
       },
       {}, "unstoppable", "none", "000", {"warn Error stopping balancer\n"}},
      {"setting unreadable: a failed stop, nothing written",
       fail(routerOf, {"find", "config.settings", 13, "not authorized on config", FailMode::kCommandError, 1}),
       {kFind}, "unstoppable", "none", "000",
       {"warn Error stopping balancer\nError reading balancer settings. Err: not authorized on config"}},
      {"switch-off write failed: no token, nothing left off",
       fail(routerOf, {"update", "config.settings", 100, "write failed", FailMode::kWriteError, 1}),
       {kFind, kUpsert, kRestart}, "unstoppable", "none", "000",
       {"warn Error stopping balancer\nError switching the balancer off. Err: write failed"}},
      {"switch-off applied but unacknowledged: switched back on",
       fail(routerOf, {"update", "config.settings", 100, "", FailMode::kCloseAfterExecute, 1}),
       {kFind, kUpsert, kRestart}, "unstoppable", on, "000",
       {"warn Error stopping balancer\nError switching the balancer off. Err: "}},
      {"one shard unreachable, one shard's insert failing, config server norepl",
       [](ClusterFixture& f) {
         f.shards[0] = Shard("s1", "rs1", testsupport::ClosedPort(), 300ms);
         f.s2->FailNext({"insert", "local.oplog.rs", 8000, "norepl", FailMode::kWriteError, 1});
         f.cfg->FailNext({"insert", "local.oplog.$main", 8000, "norepl", FailMode::kCommandError, 1});
       },
       {kFind, kUpsert, "find locks", kRestart}, "failed [s1 s2]", on, "000",
       {"warn Error connecting to `s1`. Err: Error dialing to replica set. RsId: rs1 Hosts: [127.0.0.1:",
        "warn Error inserting token to `s2`. Err: norepl\n"}},
      {"norepl as a write-concern error: success from the config server only",
       [](ClusterFixture& f) {
         f.s1->FailNext({"insert", "local.oplog.rs", 64, "norepl", FailMode::kWriteConcernError, 1});
         f.cfg->FailNext({"insert", "local.oplog.$main", 64, "norepl", FailMode::kWriteConcernError, 1});
       },
       {kFind, kUpsert, "find locks", kRestart}, "failed [s1]", on, "111",
       {"warn Error inserting token to `s1`. Err: norepl\n"}},
      {"shard without an oplog and a config server failing (only exactly norepl passes): no record for the oplog",
       [](ClusterFixture& f) {
         ASSERT_TRUE(f.s1->DropCollection("local", "oplog.rs"));
         f.cfg->FailNext({"insert", "local.oplog.$main", 8000, "disk full, norepl", FailMode::kWriteError, 1});
       },
       {kFind, kUpsert, "find locks", kRestart}, "failed [s1 cfgA]", on, "010",
       {"warn Error inserting token to config `cfgA`. Err: disk full, norepl\n"}},
      {"no shards and no config servers",
       [](ClusterFixture& f) {
         f.shards.clear();
         f.configs.clear();
       },
       {kFind, kUpsert, "find locks", kRestart}, "finish", on, "000", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.setup) c.setup(*this);
    router->ResetObservations();
    // The report comes before the restore, while the snapshot is alive.
    std::string settingAtReport;
    bool aliveAtReport = false;
    view->onReport = [&](const clustershot::Clustershot& cs) {
      settingAtReport = Setting();
      aliveAtReport = cs.IsAlive();
    };
    auto cs = New();
    ASSERT_TRUE(cs);
    EXPECT_TRUE(cs->IsAlive());
    scrivel::Error err = cs->Run();
    EXPECT_EQ(err.ok(), c.report.rfind("unstoppable", 0) != 0) << err.Text();
    EXPECT_FALSE(cs->IsAlive());
    EXPECT_TRUE(aliveAtReport);
    if (c.trace.size() > 2 && c.trace[2] == "find locks" && c.trace.back() == kRestart) {
      EXPECT_NE(settingAtReport.find(R"("stopped" : true)"), std::string::npos) << settingAtReport;
    }

    auto trace = RouterTrace();
    ASSERT_EQ(trace.size(), c.trace.size()) << testing::PrintToString(trace);
    for (size_t i = 0; i < trace.size(); ++i) {
      if (c.trace[i] == "find locks*") {
        EXPECT_TRUE(trace[i].starts_with("find locks")) << trace[i];
      } else {
        EXPECT_EQ(trace[i], c.trace[i]);
      }
    }
    EXPECT_EQ(view->Reports(), std::vector<std::string>{c.report + " c1/cs1"});
    EXPECT_EQ(Setting(), c.setting);
    EXPECT_EQ(TokenCounts(), c.tokens);

    std::vector<std::string> warnings;
    for (const auto& r : view->Records()) {
      if (r.starts_with("warn ")) warnings.push_back(r);
    }
    ASSERT_EQ(warnings.size(), c.warnings.size()) << testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
      if (warnings[i].find("Error connecting") != std::string::npos ||
          warnings[i].find("Error inserting") != std::string::npos) {
        EXPECT_TRUE(warnings[i].ends_with("\n")) << warnings[i];
      }
    }
    view = std::make_shared<FakeView>();
  }
}

// The lock is busy for a few polls, then free: the wait ends at the first
// free poll and the snapshot goes on.
TEST_F(ClusterFixture, LockFreedWhileWaiting) {
  ASSERT_TRUE(router->Upsert("config", "locks", Json(R"({"_id": "balancer", "state": 2})")));
  router->ResetObservations();
  std::atomic<bool> freed{false};
  // Frees the lock once the router has answered the setting's read and four
  // polls; gives up when the snapshot's run is over or after 20 s, so that a
  // wait that stops polling fails the test instead of hanging it.
  std::jthread freer([&](std::stop_token stop) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; router->CommandCount("find") < 5;) {
      if (stop.stop_requested() || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(router->Upsert("config", "locks", Json(R"({"_id": "balancer", "state": 0})")));
    freed = true;
  });
  auto cs = New(20s);
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->Run().ok());
  freer.request_stop();
  freer.join();
  EXPECT_TRUE(freed);
  auto trace = RouterTrace();
  ASSERT_EQ(trace.size(), 4u) << testing::PrintToString(trace);
  EXPECT_TRUE(trace[2].starts_with("find locks x")) << trace[2];
  EXPECT_EQ(view->Reports(), std::vector<std::string>{"finish c1/cs1"});
  EXPECT_EQ(TokenCounts(), "111");
}

// With several query routers, the stop and the restore both go through the
// first; the others are never used.
TEST_F(ClusterFixture, OnlyTheFirstRouterStopsAndRestores) {
  auto second = Start(Topology::kRouter);
  ASSERT_TRUE(second);
  auto r = std::make_shared<conf::VexnoS>(*routers[0]);
  r->Host.Port = second->Port(0);
  routers.push_back(r);
  router->ResetObservations();
  auto cs = New();
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->Run().ok());
  EXPECT_EQ(RouterTrace(), (std::vector<std::string>{kFind, kUpsert, "find locks", kRestart}));
  EXPECT_EQ(Setting(), R"({ "_id" : "balancer", "stopped" : false })");
  EXPECT_TRUE(second->RecentCommands().empty());
  EXPECT_TRUE(second->ReadCollection("config", "settings").empty());
  EXPECT_EQ(view->Reports(), std::vector<std::string>{"finish c1/cs1"});
}

// The snapshot reads as alive until the balancer has been put back: a new
// snapshot of the cluster started earlier would read the balancer as
// switched off by an operator and leave it off for good.
TEST_F(ClusterFixture, AliveUntilTheBalancerIsRestored) {
  router->DelayCommand("update", 1s);  // holds back the switch-off and the restore
  auto cs = New();
  ASSERT_TRUE(cs);
  std::jthread run([&] { EXPECT_TRUE(cs->Run().ok()); });
  // The second update is the restore; its reply is being held back.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       router->CommandCount("update") < 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(router->CommandCount("update"), 2);
  EXPECT_TRUE(cs->IsAlive());
  run.join();
  EXPECT_FALSE(cs->IsAlive());
  EXPECT_EQ(Setting(), R"({ "_id" : "balancer", "stopped" : false })");
}

// Each token is the same entry, fields in order, with the id and its hash.
TEST_F(ClusterFixture, TokensKeepTheirFieldOrder) {
  view->reply = {{"status", "OK"}, {"clustershotId", "5f1e2d3c4b5a69788796a5b4"}};
  auto cs = New();
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->insertTokens().empty());
  for (auto* s : {s1.get(), s2.get(), cfg.get()}) {
    auto last = s->LastOplogEntry();
    ASSERT_TRUE(last);
    EXPECT_EQ(vexno_test::ToJson(*last),
              R"({ "ts" : { "$timestamp" : { "t" : 0, "i" : 0 } }, "ns" : "", "op" : "n", )"
              R"("o" : { "clustershotId" : "5f1e2d3c4b5a69788796a5b4" }, "h" : -1422855569564693465 })");
  }
  // Each insert asked for one acknowledging server within 60 seconds.
  for (auto* s : {s1.get(), s2.get(), cfg.get()}) {
    bool seen = false;
    for (const auto& c : s->RecentCommands()) {
      if (c.name != "insert") continue;
      seen = true;
      auto wc = Doc(c.body).Get("writeConcern");
      ASSERT_TRUE(wc);
      EXPECT_EQ(wc->AsDocument().Get("w")->String(), "1");
      EXPECT_EQ(wc->AsDocument().Get("wtimeout")->String(), "60000");
    }
    EXPECT_TRUE(seen);
  }
}

// Each warn record of the token step ends in a line feed, so on standard
// error it is followed by an empty line.
TEST_F(ClusterFixture, TokenWarningsLeaveAnEmptyLine) {
  shards[0] = Shard("s1", "rs1", testsupport::ClosedPort(), 300ms);
  cfg->FailNext({"insert", "local.oplog.$main", 8000, "disk full", FailMode::kWriteError, 1});
  auto cs = New();
  ASSERT_TRUE(cs);
  testing::internal::CaptureStderr();
  auto failures = cs->insertTokens();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, (std::vector<std::string>{"s1", "cfgA"}));
  EXPECT_NE(err.find("[agent.clustershot.c1.warn]"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("Error inserting token to config `cfgA`. Err: disk full\n\n")) << err;
  // The dial error's trace lines come before the empty line.
  size_t at = err.find("Error connecting to `s1`. Err: Error dialing to replica set.");
  ASSERT_NE(at, std::string::npos) << err;
  size_t next = err.find("\n[", at);
  ASSERT_NE(next, std::string::npos) << err;
  EXPECT_EQ(err.substr(next - 1, 3), "\n\n[") << err;
}

// The constructor: registration, start record, and the reply's id.
TEST_F(ClusterFixture, NewClustershotReplies) {
  struct Case {
    nlohmann::json reply;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{{"status", "OK"}, {"clustershotId", "abc"}}, ""},
      {{{"status", "OK"}, {"clustershotId", ""}}, ""},  // taken as is
      {{{"status", "OK"}}, R"(No clustershotId found. Response: {"status":"OK"})"},
      {{{"status", "OK"}, {"clustershotId", 5}}, "Expected a string for `clustershotId`. Received: float64"},
      {{{"status", "OK"}, {"clustershotId", true}}, "Expected a string for `clustershotId`. Received: bool"},
      {{{"status", "OK"}, {"clustershotId", nullptr}}, "Expected a string for `clustershotId`. Received: <nil>"},
      {{{"status", "OK"}, {"clustershotId", {{"a", 1}}}},
       "Expected a string for `clustershotId`. Received: map[string]interface {}"},
      {{{"status", "OK"}, {"clustershotId", {1}}}, "Expected a string for `clustershotId`. Received: []interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    view = std::make_shared<FakeView>();
    view->reply = c.reply;
    auto cs = clustershot::Clustershot::NewClustershot("c1", routers, configs, shards, view);
    EXPECT_EQ(view->posted, std::vector<std::string>{"c1"});
    // The start record is written before the reply is examined.
    EXPECT_EQ(view->Records(), std::vector<std::string>{"info New clustershot. ClusterId: c1"});
    EXPECT_EQ(view->prefixes, std::vector<std::string>{"agent.clustershot.c1"});
    if (c.error.empty()) {
      ASSERT_TRUE(cs.has_value()) << cs.error().Text();
      EXPECT_EQ((*cs)->Id, c.reply["clustershotId"].get<std::string>());
      EXPECT_EQ((*cs)->ClusterId, "c1");
      EXPECT_TRUE((*cs)->IsAlive());
      (*cs)->Kill();
      EXPECT_FALSE((*cs)->IsAlive());
    } else {
      ASSERT_FALSE(cs.has_value());
      EXPECT_EQ(cs.error().Message(), c.error);
      EXPECT_TRUE(cs.error().IsStack());
    }
  }
  // A failed registration is returned unchanged; nothing is logged.
  view = std::make_shared<FakeView>();
  view->postError = scrivel::Error::Plain("connection refused");
  auto cs = clustershot::Clustershot::NewClustershot("c1", routers, configs, shards, view);
  ASSERT_FALSE(cs.has_value());
  EXPECT_EQ(cs.error().Text(), "connection refused");
  EXPECT_TRUE(view->Records().empty());
}

}  // namespace
