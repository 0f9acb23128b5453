// The missing-document fetch against a raw driver loop, in one run.
//
//   bench_fetch [--docs=N] [--ids=N] [--rounds=N] [--decode-ids=N] [benchmark flags]
//
// Loads --docs documents (default 100,000, ~130 B each, object ids) into the
// in-process test Vexno server and lists --ids of them (default 10,000) in
// a random order. Each round times, back to back in alternating order:
//   fetch: NewMissingDocs (dial, newest position, registration at the test
//          backup server, list decoding) through Run (every lookup, the
//          slice uploads, the end report);
//   raw:   one client of a driver pool sending find {_id: id} (limit 1,
//          one batch) for the same ids on the same server, in the same order.
// Reports ids/s of both (median and spread over the rounds), the median of
// the per-round ratios and the ratio of the medians (goal: fetch >= 0.8 of
// raw), and the process CPU time per id of both.
//
// Then the list decoder alone: a list of --decode-ids int32 ids (default
// 1,000,000) in a random order, deflated (the bytes that the reply's
// reader takes out of the "missingDocs" array); reports the median decode time over 5 runs and the peak memory the
// decoding added (VmHWM after a reset of the peak, minus VmRSS before, with
// freed memory first handed back to the system).
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>
#include <malloc.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/flags.h"
#include "bench/proc_stats.h"
#include "components/missing/missing_docs.h"
#include "tests/support/backup_server.h"
#include "tests/support/vexno_server.h"
#include "vexno/uri.h"

namespace {

using namespace std::chrono_literals;

int64_t gDocs = 100000;
int64_t gIds = 10000;
int gRounds = 11;
int64_t gDecodeIds = 1000000;

const std::string kKey = "bench-Fetch-Key-0000";

std::unique_ptr<vexno_test::Server> gServer;
std::unique_ptr<testsupport::BackupServer> gBackup;
mothership::MothershipPtr gClient;
conf::ReplicablePtr gSource;
mongoc_client_pool_t* gPool = nullptr;
std::vector<vexno::ObjectId> gOrder;

// The object id of document number i.
vexno::ObjectId IdOf(int64_t i) {
  std::array<uint8_t, 12> b{};
  for (int k = 0; k < 8; ++k) b[size_t(11 - k)] = uint8_t(uint64_t(i) >> (8 * k));
  b[0] = 0x5a;
  return vexno::ObjectId(b);
}
vexno::Document gList;
std::map<std::string, std::vector<double>> gRates;
// Process CPU time (every thread: the agent's side and the in-process test
// servers alike) per id, in microseconds: less sensitive than ids/s to
// other work on a shared machine.
std::map<std::string, std::vector<double>> gCpuUs;

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
std::vector<double> gRatios;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ids/s of one whole fetch, or 0 when it failed.
double RunFetch() {
  gBackup->SetMissingDocs("sync-b", gList);
  const auto t0 = std::chrono::steady_clock::now();
  auto task = missing::MissingDocs::NewMissingDocs(gSource, gClient);
  if (!task) {
    std::fprintf(stderr, "fetch: %s\n", task.error().Text().c_str());
    return 0;
  }
  if (scrivel::Error err = (*task)->Run(); !err.ok()) return 0;
  return double(gIds) / Seconds(t0);
}

// ids/s of the raw loop, or 0 when a lookup failed or found nothing.
double RunRaw() {
  const auto t0 = std::chrono::steady_clock::now();
  mongoc_client_t* client = mongoc_client_pool_pop(gPool);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "db", "c");
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "limit", 1);
  BSON_APPEND_BOOL(&opts, "singleBatch", true);
  bool ok = true;
  for (const vexno::ObjectId& id : gOrder) {
    bson_t filter = BSON_INITIALIZER;
    bson_oid_t oid;
    std::memcpy(oid.bytes, id.bytes().data(), 12);
    BSON_APPEND_OID(&filter, "_id", &oid);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
    const bson_t* doc;
    ok &= mongoc_cursor_next(cursor, &doc);
    mongoc_cursor_destroy(cursor);
    bson_destroy(&filter);
  }
  bson_destroy(&opts);
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(gPool, client);
  return ok ? double(gIds) / Seconds(t0) : 0;
}

// One round per iteration: both variants back to back, the order alternating.
void Rounds(benchmark::State& state) {
  bool fetchFirst = true;
  for (auto _ : state) {
    double fetch = 0, raw = 0;
    for (int k = 0; k < 2; ++k) {
      const double cpu0 = ProcessCpuSeconds();
      const bool doFetch = (k == 0) == fetchFirst;
      if (doFetch) {
        fetch = RunFetch();
      } else {
        raw = RunRaw();
      }
      gCpuUs[doFetch ? "fetch" : "raw"].push_back((ProcessCpuSeconds() - cpu0) * 1e6 / double(gIds));
    }
    if (fetch == 0 || raw == 0) {
      state.SkipWithError(fetch == 0 ? "fetch failed" : "raw loop failed");
      return;
    }
    gRates["fetch"].push_back(fetch);
    gRates["raw"].push_back(raw);
    gRatios.push_back(fetch / raw);
    fetchFirst = !fetchFirst;
  }
}

int64_t StatusBytes(const char* key) { return benchproc::ProcStatusBytes(getpid(), key); }

void Decode() {
  std::vector<vexno::Value> ids;
  ids.reserve(size_t(gDecodeIds));
  std::mt19937 rng(7);
  std::vector<int32_t> order(static_cast<size_t>(gDecodeIds));
  for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i);
  std::shuffle(order.begin(), order.end(), rng);
  for (int32_t id : order) ids.push_back(vexno::Value::Int32(id));
  vexno::DocumentBuilder b;
  b.Append("db.c", vexno::Value::ArrayOf(ids));
  ids.clear();
  ids.shrink_to_fit();
  const vexno::Document doc = b.Build();
  uLongf len = compressBound(doc.size());
  std::vector<uint8_t> z(len);
  compress2(z.data(), &len, doc.data(), doc.size(), Z_DEFAULT_COMPRESSION);
  z.resize(len);

  std::vector<double> ms;
  int64_t peak = 0;
  for (int run = 0; run < 5; ++run) {
    malloc_trim(0);  // freed memory back to the system, so RSS is what is in use
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
    const int64_t before = StatusBytes("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    auto list = missing::decodeMissingDocsList(z);
    const double took = Seconds(t0) * 1000;
    const int64_t hwm = StatusBytes("VmHWM");
    if (!list || list->size() != 1) {
      std::fprintf(stderr, "decode failed: %s\n", list ? "wrong size" : list.error().Text().c_str());
      return;
    }
    ms.push_back(took);
    peak = std::max(peak, hwm - before);
  }
  std::printf("\ndecode of %lld int32 ids: inflated list %.1f MB, deflated %zu bytes\n",
              static_cast<long long>(gDecodeIds), double(doc.size()) / 1e6, z.size());
  std::sort(ms.begin(), ms.end());
  std::printf("  decode time: median %.1f ms (min %.1f, max %.1f) over %zu runs\n", Median(ms), ms.front(), ms.back(),
              ms.size());
  std::printf("  peak memory added by the decoding: %.1f MB (largest of the runs)\n", double(peak) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (const char* v = benchflags::FlagValue(argv[i], "--docs=")) gDocs = std::atoll(v);
    else if (const char* v = benchflags::FlagValue(argv[i], "--ids=")) gIds = std::atoll(v);
    else if (const char* v = benchflags::FlagValue(argv[i], "--rounds=")) gRounds = std::atoi(v);
    else if (const char* v = benchflags::FlagValue(argv[i], "--decode-ids=")) gDecodeIds = std::atoll(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 1;
    }
  }
  gIds = std::min(gIds, gDocs);

  vexno_test::Options o;
  o.members = 1;
  auto s = vexno_test::Server::Start(o);
  if (!s) {
    std::fprintf(stderr, "test server: %s\n", s.error().c_str());
    return 1;
  }
  gServer = std::move(*s);
  const std::string pad(80, 'p');
  for (int64_t i = 0; i < gDocs; ++i) {
    auto d = vexno_test::FromJson("{\"_id\": {\"$oid\": \"" + IdOf(i).Hex() + "\"}, \"n\": " +
                                  std::to_string(i) + ", \"pad\": \"" + pad + "\"}");
    if (!d || !gServer->Insert("db", "c", *d)) {
      std::fprintf(stderr, "insert failed\n");
      return 1;
    }
  }
  for (int64_t i = 0; i < gDocs; ++i) gOrder.push_back(IdOf(i));
  std::mt19937_64 rng(42);
  std::shuffle(gOrder.begin(), gOrder.end(), rng);
  gOrder.resize(size_t(gIds));
  std::vector<vexno::Value> ids;
  for (const auto& id : gOrder) ids.push_back(vexno::Value::Oid(id));
  vexno::DocumentBuilder lb;
  lb.Append("db.c", vexno::Value::ArrayOf(ids));
  gList = lb.Build();

  testsupport::BackupServer::Options bo;
  bo.KeepSliceDocs = false;
  bo.RecordRequests = false;
  gBackup = std::make_unique<testsupport::BackupServer>(bo);
  if (std::string err = gBackup->Start(); !err.empty()) {
    std::fprintf(stderr, "backup server: %s\n", err.c_str());
    return 1;
  }
  auto c = mothership::Mothership::NewMothership(kKey, gBackup->Address(), "false");
  if (!c) return 1;
  gClient = *c;
  auto rs = std::make_shared<conf::ReplicaSet>();
  rs->Id = "rs0";
  rs->Members.push_back(conf::Host{"127.0.0.1", gServer->Port(0), true});
  auto state = std::make_shared<conf::State>();
  state->RunFetch = true;
  state->MissingSyncId = "sync-b";
  rs->state = state;
  gSource = rs;

  // The baseline pool is set up as the layer sets up its own.
  std::string uri = vexno::UriBuilder({gServer->Address(0)})
                        .Direct(false)
                        .RetryWrites(false)
                        .SocketTimeout(std::chrono::seconds(60))
                        .Text();
  mongoc_uri_t* u = mongoc_uri_new(uri.c_str());
  gPool = mongoc_client_pool_new(u);
  mongoc_uri_destroy(u);
  mongoc_client_pool_set_error_api(gPool, MONGOC_ERROR_API_VERSION_2);

  // Warm both paths (connections, caches) before the measured rounds.
  if (RunFetch() == 0 || RunRaw() == 0) return 1;
  benchmark::RegisterBenchmark("fetch_vs_raw/rounds", Rounds)
      ->Iterations(gRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::pair{0.0, 0.0} : std::pair{v.front(), v.back()};
  };
  std::printf("\n%zu rounds, %lld ids of %lld documents, random order:\n", gRates["fetch"].size(),
              static_cast<long long>(gIds), static_cast<long long>(gDocs));
  for (const char* name : {"fetch", "raw"}) {
    auto [lo, hi] = spread(gRates[name]);
    std::printf("  %-5s median %9.0f ids/s (min %.0f, max %.0f)\n", name, Median(gRates[name]), lo, hi);
  }
  auto [rlo, rhi] = spread(gRatios);
  std::printf("ratio fetch/raw (ids/s), median of per-round ratios: %.3f (min %.3f, max %.3f; goal >= 0.8)\n",
              Median(gRatios), rlo, rhi);
  std::printf("ratio fetch/raw (ids/s), ratio of medians:          %.3f\n",
              Median(gRates["fetch"]) / Median(gRates["raw"]));
  for (const char* name : {"fetch", "raw"}) {
    auto [lo, hi] = spread(gCpuUs[name]);
    std::printf("  %-5s process CPU per id: median %.1f us (min %.1f, max %.1f)\n", name, Median(gCpuUs[name]), lo, hi);
  }
  std::printf("ratio raw/fetch (process CPU per id): %.3f\n", Median(gCpuUs["raw"]) / Median(gCpuUs["fetch"]));
  mongoc_client_pool_destroy(gPool);

  Decode();
  gBackup->Stop();
  gServer.reset();
  return 0;
}
