// The initial sync, in process (sync, slicer, client, both test servers).
//
//   bench_sync [--docs=N] [--rounds=N] [--colls=N] [--coll-rounds=N] [--mem-docs=N] [--only=throughput|percoll|memory]
//              [--agent=PATH] [--max_batch_bytes=N]
//
// 1. Throughput: one collection of N (1,000,000) documents of about 300
//    bytes, the backup server in its acknowledge-then-check mode. Each
//    round measures, in a rotating order: the sync (Run: every slice cut,
//    compressed and uploaded, then the end reported), a raw driver read of
//    the same collection (the driver's own API, one cursor), and raw Snappy
//    of the same bytes in 10 MiB blocks on one core. Reports documents/s,
//    medians (min-max), and per round sync / min(raw read, raw Snappy).
//    Goal: >= 0.8.
// 2. Per-collection cost: C (10,000) collections of 10 documents. Each
//    round times a whole sync (NewSync: its meta information, four requests
//    per collection; Run: one query and one upload per collection) against
//    the same database requests issued with the raw driver, in ms per
//    collection.
// 3. Resident memory: the real agent binary syncs M documents for a backup
//    server that delays each slice by 1 s. Reports the growth of the
//    agent's resident set during the copy (over its value when the copy
//    began: sampled every 20 ms, and VmHWM) beside one slicer's bound (100
//    documents, 10 compressed slices of the size seen, one slice being
//    filled up to 15 MiB) plus one driver reply (the server's 16 MiB batch
//    bound). --agent=PATH runs another agent binary (default: the build
//    tree's); --max_batch_bytes=N limits the test server's reply batches
//    (default 16 MiB, as a real server's), which shows the driver's share.
#include <mongoc/mongoc.h>
#include <signal.h>
#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "bench/proc_stats.h"
#include "tests/e2e/child.h"
#include "components/sync/sync.h"
#include "tests/support/backup_server.h"
#include "tests/support/vexno_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t gDocs = 1000000;
int gRounds = 5;
int64_t gColls = 10000;
int gCollRounds = 3;
int64_t gMemDocs = 1000000;
std::string gAgent;  // empty: <build>/agent/agent
int64_t gMaxBatchBytes = 16 << 20;
std::string gOnly;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (min-max)" of `v`.
std::string Spread(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, Median(v));
  std::snprintf(b, sizeof b, fmt, *lo);
  std::snprintf(c, sizeof c, fmt, *hi);
  return std::string(a) + " (" + b + "-" + c + ")";
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_sync: %s\n", why.c_str());
  std::exit(1);
}

// A document of about 300 bytes: an _id, a few typed fields, a payload.
vexno_test::Bson Doc(int64_t i) {
  std::string pad(200, char('a' + i % 26));
  for (size_t k = 0; k < pad.size(); k += 7) pad[k] = char('a' + (i * 31 + int64_t(k)) % 26);
  return *vexno_test::FromJson(R"({"_id": {"$numberLong": ")" + std::to_string(i) + R"("}, "user": "user)" +
                               std::to_string(i % 9973) + R"(", "n": )" + std::to_string(i % 1000) +
                               R"(, "at": {"$date": {"$numberLong": ")" + std::to_string(1700000000000 + i) +
                               R"("}}, "pad": ")" + pad + "\"}");
}

struct Env {
  std::unique_ptr<vexno_test::Server> db;
  std::unique_ptr<testsupport::BackupServer> backup;
  std::shared_ptr<mothership::Mothership> client;
  mongoc_client_t* raw = nullptr;
};

std::unique_ptr<vexno_test::Server> StartDb() {
  vexno_test::Options o;
  o.members = 1;
  o.stamp_zero_timestamps = true;
  o.max_batch_bytes = gMaxBatchBytes;
  auto s = vexno_test::Server::Start(o);
  if (!s) Die(s.error());
  s->get()->AppendOplogEntry();
  return std::move(*s);
}

void StartBackup(Env& env, bool ackThenCheck) {
  testsupport::BackupServer::Options bo;
  bo.KeepSliceDocs = false;
  bo.RecordRequests = false;
  bo.AckThenCheck = ackThenCheck;
  env.backup = std::make_unique<testsupport::BackupServer>(bo);
  if (auto err = env.backup->Start(); !err.empty()) Die(err);
  mothership::MothershipOptions mo;
  mo.RetryPause = 10ms;
  auto c = mothership::Mothership::NewMothership("bench-key", env.backup->Address(), "false", mo);
  if (!c) Die(c.error().Text());
  env.client = *c;
}

conf::ReplicablePtr Source(const vexno_test::Server& db) {
  auto rs = std::make_shared<conf::ReplicaSet>();
  rs->Id = "rs0";
  rs->Members.push_back(conf::Host{"127.0.0.1", db.Port(0), true});
  rs->DialTimeout = 5s;
  rs->state = std::make_shared<conf::State>();
  return rs;
}

mongoc_client_t* RawClient(const vexno_test::Server& db) {
  std::string uri = "mongodb://" + db.Address(0) + "/?directConnection=true";
  mongoc_client_t* c = mongoc_client_new(uri.c_str());
  if (!c) Die("raw client");
  return c;
}

// NewSync + Run; returns the seconds of Run, or of both when `whole`.
double RunSync(Env& env, bool whole) {
  auto t0 = Clock::now();
  auto sync = initsync::Sync::NewSync(Source(*env.db), env.client);
  if (!sync) Die("NewSync: " + sync.error().Text());
  auto t1 = Clock::now();
  scrivel::Error err = (*sync)->Run();
  const double secs = Seconds(Clock::now() - (whole ? t0 : t1));
  if (!err.ok()) Die("sync: " + err.Text());
  // The checks of acknowledged slices run after the clock: they measure the
  // checker, not the agent. Every one must pass all the same.
  env.backup->DrainChecks();
  if (env.backup->GetSummary().RejectedSlices) Die("a slice was rejected");
  return secs;
}

// The driver's own API: every document of db.coll through one cursor.
double ReadRaw(Env& env, const char* db, const char* coll, int64_t* docs) {
  auto t0 = Clock::now();
  mongoc_collection_t* c = mongoc_client_get_collection(env.raw, db, coll);
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
  const bson_t* doc;
  int64_t n = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++n;
  bson_error_t e;
  if (mongoc_cursor_error(cursor, &e)) Die(std::string("raw read: ") + e.message);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(c);
  if (docs) *docs = n;
  return Seconds(Clock::now() - t0);
}

double CompressSnappy(const std::string& blob) {
  constexpr size_t kBlock = 10 << 20;
  std::string out(snappy::MaxCompressedLength(kBlock), '\0');
  size_t total = 0;
  auto t0 = Clock::now();
  for (size_t off = 0; off < blob.size(); off += kBlock) {
    size_t len = 0;
    snappy::RawCompress(blob.data() + off, std::min(kBlock, blob.size() - off), out.data(), &len);
    total += len;
  }
  double s = Seconds(Clock::now() - t0);
  if (total == 0) Die("snappy produced nothing");
  return s;
}

void Throughput() {
  Env env;
  env.db = StartDb();
  for (int64_t i = 0; i < gDocs; ++i)
    if (!env.db->Insert("bench", "docs", Doc(i))) Die("insert");
  std::string blob;
  for (const auto& d : env.db->ReadCollection("bench", "docs")) blob += d;
  StartBackup(env, /*ackThenCheck=*/true);
  env.raw = RawClient(*env.db);
  std::printf("== throughput: %lld documents, %.1f MB (%.0f bytes each), %d rounds, order rotated\n",
              (long long)gDocs, double(blob.size()) / 1e6, double(blob.size()) / double(gDocs), gRounds);
  const std::vector<std::string> order = {"sync", "raw", "snappy"};
  std::map<std::string, std::vector<double>> rates;
  std::vector<double> ratios;
  for (int round = 0; round < gRounds; ++round) {
    std::map<std::string, double> secs;
    for (size_t k = 0; k < order.size(); ++k) {
      const std::string& what = order[(size_t(round) + k) % order.size()];
      int64_t n = gDocs;
      double s = what == "sync" ? RunSync(env, false) : what == "raw" ? ReadRaw(env, "bench", "docs", &n) : CompressSnappy(blob);
      if (n != gDocs) Die("raw read saw " + std::to_string(n) + " documents");
      secs[what] = s;
      rates[what].push_back(double(gDocs) / s);
      std::printf("  round %d %-6s %7.3f s\n", round + 1, what.c_str(), s);
    }
    // The slower of the two baselines bounds what the sync can reach.
    ratios.push_back(std::max(secs["raw"], secs["snappy"]) / secs["sync"]);
  }
  std::printf("%-7s %34s %10s\n", "", "docs/s median (min-max)", "MB/s");
  for (const auto& what : order)
    std::printf("%-7s %34s %10.1f\n", what.c_str(), Spread(rates[what], "%.0f").c_str(),
                Median(rates[what]) * double(blob.size()) / double(gDocs) / 1e6);
  std::printf("sync / min(raw read, raw snappy), per round: %s  (goal >= 0.8)\n", Spread(ratios, "%.3f").c_str());
  mongoc_client_destroy(env.raw);
}

// The database requests a sync makes per collection, with the raw driver:
// count, the index query, the namespace lookup, collstats, then the copy's
// query.
void RawPerCollection(Env& env, const std::string& db, const std::string& coll) {
  bson_error_t e;
  mongoc_collection_t* c = mongoc_client_get_collection(env.raw, db.c_str(), coll.c_str());
  bson_t empty = BSON_INITIALIZER;
  if (mongoc_collection_count_documents(c, &empty, nullptr, nullptr, nullptr, &e) < 0) Die(e.message);
  const std::string ns = db + "." + coll;
  auto query = [&](const char* cname, const char* field, int64_t limit) {
    mongoc_collection_t* q = mongoc_client_get_collection(env.raw, db.c_str(), cname);
    bson_t filter = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&filter, field, ns.c_str());
    bson_t opts = BSON_INITIALIZER;
    if (limit) BSON_APPEND_INT64(&opts, "limit", limit);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(q, &filter, &opts, nullptr);
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) {
    }
    if (mongoc_cursor_error(cur, &e)) Die(e.message);
    mongoc_cursor_destroy(cur);
    bson_destroy(&opts);
    bson_destroy(&filter);
    mongoc_collection_destroy(q);
  };
  query("system.indexes", "ns", 0);
  query("system.namespaces", "name", 1);
  bson_t cmd = BSON_INITIALIZER, reply;
  BSON_APPEND_UTF8(&cmd, "collstats", coll.c_str());
  if (!mongoc_client_command_simple(env.raw, db.c_str(), &cmd, nullptr, &reply, &e)) Die(e.message);
  bson_destroy(&reply);
  bson_destroy(&cmd);
  mongoc_collection_destroy(c);
  ReadRaw(env, db.c_str(), coll.c_str(), nullptr);
}

void PerCollection() {
  Env env;
  env.db = StartDb();
  std::vector<std::string> names;
  for (int64_t c = 0; c < gColls; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "c%06lld", (long long)c);
    names.push_back(name);
    for (int i = 0; i < 10; ++i)
      if (!env.db->Insert("many", name, Doc(c * 10 + i))) Die("insert");
  }
  StartBackup(env, /*ackThenCheck=*/true);
  env.raw = RawClient(*env.db);
  std::printf("== per-collection cost: %lld collections of 10 documents, %d rounds, order rotated\n",
              (long long)gColls, gCollRounds);
  std::vector<double> syncMs, rawMs, ratio;
  for (int round = 0; round < gCollRounds; ++round) {
    double s = 0, r = 0;
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        s = RunSync(env, /*whole=*/true);
      } else {
        auto t0 = Clock::now();
        for (const auto& n : names) RawPerCollection(env, "many", n);
        r = Seconds(Clock::now() - t0);
      }
    }
    syncMs.push_back(s * 1e3 / double(gColls));
    rawMs.push_back(r * 1e3 / double(gColls));
    ratio.push_back(s / r);
    std::printf("  round %d sync %.3f ms/collection, raw driver %.3f ms/collection\n", round + 1, syncMs.back(),
                rawMs.back());
  }
  std::printf("sync (NewSync + Run)        %s ms per collection\n", Spread(syncMs, "%.3f").c_str());
  std::printf("raw driver, same DB requests %s ms per collection\n", Spread(rawMs, "%.3f").c_str());
  std::printf("sync / raw, per round: %s\n", Spread(ratio, "%.2f").c_str());
  mongoc_client_destroy(env.raw);
}

// The real agent binary, started in a temporary directory, syncs `db` for
// the backup server `backup` (which registers the sync and then asks only
// for the tail). Its resident set is read from /proc.
void Memory() {
  auto db = StartDb();
  for (int64_t i = 0; i < gMemDocs; ++i)
    if (!db->Insert("bench", "docs", Doc(i))) Die("insert");
  testsupport::BackupServer::Options bo;
  bo.KeepSliceDocs = false;
  bo.RecordRequests = false;
  bo.SyncModel = true;
  testsupport::BackupServer backup(bo);
  if (auto err = backup.Start(); !err.empty()) Die(err);
  auto start = db->AppendOplogEntry(std::nullopt, 4096);
  backup.SetConf("bench-key", testsupport::BackupServer::ReplicaSetConf(
                                  "rs0", {db->Address(0)}, 2, testsupport::Position{start.first.t, start.first.i, 4096}));
  backup.AddFault(testsupport::Fault::Delayed("/sync/v2/slice/", 1s));
  e2e::TempDir dir;
  dir.Write("local.config", "apiKey=bench-key\nmothership=" + backup.Address() + "\nhttps=false\n");
  const std::string agentPath = gAgent.empty() ? benchflags::AgentInBuildTree() : gAgent;
  e2e::Child agent({agentPath}, dir.path());
  const pid_t pid = agent.pid();
  // The copy begins right after this record; the registration (dial, meta
  // information, start request) is done.
  if (!agent.WaitForStderr("New sync. RsId:", 60s)) Die("no sync started: " + agent.Stderr().substr(0, 2000));
  const int64_t base = benchproc::ProcStatusBytes(pid, "VmRSS");
  int64_t peak = base;
  auto t0 = Clock::now();
  while (!agent.WaitForStderr("Finished sync.", 20ms)) {
    peak = std::max(peak, benchproc::ProcStatusBytes(pid, "VmRSS"));
    if (!agent.Running()) Die("the agent ended: " + agent.Stderr().substr(0, 2000));
    if (Clock::now() - t0 > 600s) Die("the sync did not finish");
  }
  const double secs = Seconds(Clock::now() - t0);
  const int64_t hwm = benchproc::ProcStatusBytes(pid, "VmHWM");
  agent.Stop(SIGKILL);
  backup.DrainChecks();
  auto summary = backup.GetSummary();
  if (summary.RejectedSlices) Die("a slice was rejected");
  const double avgDoc = double(summary.UncompressedBytes) / double(std::max<size_t>(1, summary.SyncEntries));
  const double avgSlice = double(summary.CompressedBytes) / double(std::max<size_t>(1, summary.SyncSlices));
  // One slicer: its input queue, its output queue of compressed slices and
  // the slice being filled (never past the maximum size).
  const double bound = 100 * avgDoc + 10 * avgSlice + double(slicer::kMaxSliceSize);
  const double reply = double(gMaxBatchBytes);  // the test server's batch bound
  std::printf("== memory: the agent binary syncs %lld documents (%.0f bytes each), each slice delayed 1 s: "
              "%zu slices (%.1f MiB compressed each), copy %.1f s\n",
              (long long)gMemDocs, avgDoc, summary.SyncSlices, benchproc::MiB(int64_t(avgSlice)), secs);
  std::printf("agent VmRSS when the copy began           %8.1f MiB\n", benchproc::MiB(base));
  std::printf("growth during the copy: sampled VmRSS     %8.1f MiB, VmHWM %.1f MiB\n", benchproc::MiB(peak - base),
              benchproc::MiB(hwm - base));
  std::printf("one slicer's bound                         %8.1f MiB\n", benchproc::MiB(int64_t(bound)));
  std::printf("one driver reply (the server's batch bound) %7.1f MiB\n", benchproc::MiB(int64_t(reply)));
  std::printf("bound + reply                              %8.1f MiB\n", benchproc::MiB(int64_t(bound + reply)));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (auto v = benchflags::FlagValue(argv[i], "--docs=")) gDocs = std::atoll(v);
    else if (auto v = benchflags::FlagValue(argv[i], "--rounds=")) gRounds = std::atoi(v);
    else if (auto v = benchflags::FlagValue(argv[i], "--colls=")) gColls = std::atoll(v);
    else if (auto v = benchflags::FlagValue(argv[i], "--coll-rounds=")) gCollRounds = std::atoi(v);
    else if (auto v = benchflags::FlagValue(argv[i], "--mem-docs=")) gMemDocs = std::atoll(v);
    else if (auto v = benchflags::FlagValue(argv[i], "--only=")) gOnly = v;
    else if (auto v = benchflags::FlagValue(argv[i], "--agent=")) gAgent = v;
    else if (auto v = benchflags::FlagValue(argv[i], "--max_batch_bytes=")) gMaxBatchBytes = std::atoll(v);
    else {
      std::fprintf(stderr,
                   "usage: bench_sync [--docs=N] [--rounds=N] [--colls=N] [--coll-rounds=N] [--mem-docs=N] "
                   "[--only=throughput|percoll|memory] [--agent=PATH] [--max_batch_bytes=N]\n");
      return 2;
    }
  }
  mongoc_init();
  if (gOnly.empty() || gOnly == "throughput") Throughput();
  if (gOnly.empty() || gOnly == "percoll") PerCollection();
  if (gOnly.empty() || gOnly == "memory") Memory();
  mongoc_cleanup();
  return 0;
}
