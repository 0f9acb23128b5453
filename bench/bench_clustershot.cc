// Cluster snapshot timing against a raw loop, in process over loopback
// against test Vexno servers (one router, one config server, N one-member
// shards).
//
//   bench_clustershot [benchmark flags]
//
// Snapshot: one whole snapshot (registration through a view that answers at
// once and ships nothing, balancer switched off and back on through the
// router, the lock poll, a token into every shard's and the config server's
// oplog). Raw loop: dial each shard (discovery) and the config server, set
// the same write concern, insert the same token, close. Both for 1, 4 and
// 16 shards, in five rounds (the sizes interleaved); within a round every
// iteration runs the pair back to back, the order alternating, so both see
// the same load. The program ends with the medians over the rounds, their
// spread and the ratio of snapshot to raw loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "components/clustershot/clustershot.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr int kIterations = 20;
const int kShardCounts[] = {1, 4, 16};

// The backup server's side of a snapshot, answered at once.
class NullView final : public clustershot::CSMothership {
 public:
  scrivel::Error Append(const scrivel::LogPtr&) override { return scrivel::Error(); }
  scrivel::Error BalancerUnstoppable(const clustershot::Clustershot&) override {
    outcome = "balancer unstoppable";
    return scrivel::Error();
  }
  scrivel::Error FailedClustershot(const clustershot::Clustershot&, const std::vector<std::string>&) override {
    outcome = "failed";
    return scrivel::Error();
  }
  scrivel::Error FinishClustershot(const clustershot::Clustershot&) override {
    outcome = "finished";
    return scrivel::Error();
  }
  std::expected<nlohmann::json, scrivel::Error> PostClustershot(const std::string&) override {
    return nlohmann::json{{"status", "OK"}, {"clustershotId", vexno::ObjectId::New().Hex()}};
  }
  std::string outcome;
};

std::unique_ptr<vexno_test::Server> StartServer(vexno_test::Topology topology, const std::string& name) {
  vexno_test::Options o;
  o.topology = topology;
  o.members = 1;
  o.set_name = name;
  auto s = vexno_test::Server::Start(o);
  if (!s) {
    std::fprintf(stderr, "test server: %s\n", s.error().c_str());
    std::abort();
  }
  return std::move(*s);
}

struct Cluster {
  explicit Cluster(int shardCount) {
    router = StartServer(vexno_test::Topology::kRouter, "router");
    config = StartServer(vexno_test::Topology::kConfigServer, "cfg");
    auto r = std::make_shared<conf::VexnoS>();
    r->Host = {"127.0.0.1", router->Port(0), true};
    routers.push_back(r);
    auto c = std::make_shared<conf::Config>();
    c->Id = "cfg";
    c->Host = {"127.0.0.1", config->Port(0), true};
    configs.push_back(c);
    for (int i = 0; i < shardCount; ++i) {
      std::string rsId = "rs" + std::to_string(i);
      shardServers.push_back(StartServer(vexno_test::Topology::kReplicaSet, rsId));
      auto rs = std::make_shared<conf::ReplicaSet>();
      rs->Id = rsId;
      rs->Members.push_back(conf::Host{"127.0.0.1", shardServers.back()->Port(0), true});
      rs->state = std::make_shared<conf::State>();
      auto s = std::make_shared<conf::Shard>();
      s->Name = "s" + std::to_string(i);
      s->RS = rs;
      shards.push_back(s);
    }
  }
  std::unique_ptr<vexno_test::Server> router, config;
  std::vector<std::unique_ptr<vexno_test::Server>> shardServers;
  std::vector<conf::VexnoSPtr> routers;
  std::vector<conf::ConfigPtr> configs;
  std::vector<conf::ShardPtr> shards;
};

Cluster& ClusterOf(int shardCount) {
  static auto* clusters = new std::map<int, std::unique_ptr<Cluster>>();
  auto& c = (*clusters)[shardCount];
  if (!c) c = std::make_unique<Cluster>(shardCount);
  return *c;
}

// One snapshot; false when it did not finish.
bool Snapshot(Cluster& c, const std::shared_ptr<NullView>& view) {
  auto cs = clustershot::Clustershot::NewClustershot("c1", c.routers, c.configs, c.shards, view);
  return cs && (*cs)->Run().ok() && view->outcome == "finished";
}

// Dials `addrs`, inserts `token` into `oplog` of "local", keeps the session.
bool InsertRaw(std::vector<vexno::Session>& open, std::vector<std::string> addrs, bool direct,
               const std::string& oplog, const vexno::Document& token) {
  vexno::DialInfo info;
  info.Addrs = std::move(addrs);
  info.Direct = direct;
  auto s = vexno::Dial(info);
  if (!s) return false;
  s->SetSafe(vexno::WriteConcern{1, clustershot::kTokenWTimeout});
  open.push_back(*s);
  return s->DB("local").C(oplog).Insert(token).ok();
}

// The raw loop; false when an insert failed.
bool RawLoop(Cluster& c) {
  vexno::Document token = clustershot::tokenForId(vexno::ObjectId::New().Hex());
  std::vector<vexno::Session> open;
  bool ok = true;
  for (const auto& s : c.shards) ok &= InsertRaw(open, {s->RS->Members[0].Address()}, false, "oplog.rs", token);
  for (const auto& cfg : c.configs) ok &= InsertRaw(open, {cfg->Host.Address()}, true, "oplog.$main", token);
  for (auto& s : open) s.Close();
  return ok;
}

std::string Fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One round: every iteration times a snapshot and a raw loop back to back,
// the order alternating, so that both see the same load on the machine.
// Counters: the medians of both (ms) and their ratio.
void BM_SnapshotVsRawLoop(benchmark::State& state) {
  Cluster& c = ClusterOf(int(state.range(0)));
  auto view = std::make_shared<NullView>();
  std::vector<double> snap, raw;
  bool snapshotFirst = false;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      bool doSnapshot = (k == 0) == snapshotFirst;
      auto t0 = std::chrono::steady_clock::now();
      bool ok = doSnapshot ? Snapshot(c, view) : RawLoop(c);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) {
        state.SkipWithError(doSnapshot ? ("snapshot did not finish: " + view->outcome).c_str() : "raw insert failed");
        return;
      }
      (doSnapshot ? snap : raw).push_back(ms);
    }
    snapshotFirst = !snapshotFirst;
  }
  state.counters["snapshot_ms"] = Median(snap);
  state.counters["raw_ms"] = Median(raw);
  state.counters["ratio"] = Median(snap) / Median(raw);
}

// Keeps each round's counters by shard count.
class RoundReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.benchmark_name();
      int n = std::stoi(name.substr(name.find('/') + 1));
      for (const char* k : {"snapshot_ms", "raw_ms", "ratio"}) rounds[n][k].push_back(r.counters.at(k).value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<int, std::map<std::string, std::vector<double>>> rounds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int round = 0; round < kRounds; ++round) {
    for (int n : kShardCounts) {
      benchmark::RegisterBenchmark("BM_SnapshotVsRawLoop", BM_SnapshotVsRawLoop)
          ->Arg(n)
          ->Iterations(kIterations)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  RoundReporter reporter;
  // The snapshot's records go to standard error; keep them off the report.
  int savedErr = dup(2);
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 2);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  dup2(savedErr, 2);
  close(devNull);
  close(savedErr);
  std::printf("\nms per snapshot or raw loop: median over %d rounds of each round's median of %d back-to-back "
              "pairs [min..max of the rounds]\n",
              kRounds, kIterations);
  for (int n : kShardCounts) {
    auto& r = reporter.rounds[n];
    if (r["ratio"].empty()) continue;
    auto show = [](const std::vector<double>& v) {
      return scrivel::Sprintf("%v [%v..%v]", Fixed(Median(v)), Fixed(*std::min_element(v.begin(), v.end())),
                              Fixed(*std::max_element(v.begin(), v.end())));
    };
    std::printf("%2d shards: snapshot %s  raw loop %s  ratio snapshot/raw %s\n", n, show(r["snapshot_ms"]).c_str(),
                show(r["raw_ms"]).c_str(), show(r["ratio"]).c_str());
  }
  benchmark::Shutdown();
  return 0;
}
