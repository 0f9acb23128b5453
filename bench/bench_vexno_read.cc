// Reading speed of the client layer against the raw driver, in one run.
//
// Loads 1,000,000 oplog-like entries of about 300 bytes into the
// in-process test server, then reads them all through one cursor, with
// the driver's API directly (the baseline) and through vexno::Cursor, in
// rounds that rotate the order. Reports documents/s and MB/s of each and
// the layer's ratio to the baseline (goal: >= 0.95).
//
//   bench_vexno_read [--docs=N] [--rounds=N] [google benchmark flags]
//
// The baseline only looks at each document where the driver lends it; the
// layer hands the caller a Document it may keep, which costs the one copy
// of the bytes that the layer makes. "raw+copy" is the baseline with that
// copy done by hand (bson_copy), for comparison.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/support/vexno_server.h"
#include "vexno/session.h"
#include "vexno/uri.h"

namespace {

int64_t gDocs = 1000000;
int gRounds = 9;
std::unique_ptr<vexno_test::Server> gServer;
vexno::Session gSession;
mongoc_client_pool_t* gPool = nullptr;
// Per variant: documents/s of every repetition (wall clock), and the
// reading thread's CPU time per document (ns), which leaves out the
// server's share and so shows the layer's own cost with less noise.
std::map<std::string, std::vector<double>> gRates;
std::map<std::string, std::vector<double>> gCpuNs;
// vexno docs/s over raw docs/s, per round.
std::vector<double> gRatios;

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Totals {
  int64_t docs = 0;
  int64_t bytes = 0;
};

Totals ReadRaw(bool copy) {
  Totals t;
  mongoc_client_t* client = mongoc_client_pool_pop(gPool);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "local", "oplog.rs");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
    if (copy) {
      bson_t* kept = bson_copy(doc);
      t.bytes += kept->len;
      bson_destroy(kept);
    } else {
      t.bytes += doc->len;
    }
    ++t.docs;
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) std::fprintf(stderr, "raw read: %s\n", err.message);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(gPool, client);
  return t;
}

Totals ReadLayer() {
  Totals t;
  vexno::Cursor c = gSession.DB("local").C("oplog.rs").Find(vexno::Document()).Iter();
  vexno::Document d;
  while (c.Next(&d)) {
    t.bytes += int64_t(d.size());
    ++t.docs;
  }
  if (!c.Err().ok()) std::fprintf(stderr, "layer read: %s\n", c.Err().Text().c_str());
  return t;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Variant {
  const char* name;
  Totals (*read)();
};
const Variant kVariants[] = {
    {"raw", [] { return ReadRaw(false); }},
    {"raw+copy", [] { return ReadRaw(true); }},
    {"vexno", ReadLayer},
};

// One iteration is a round: every variant reads everything once, in an
// order that rotates from round to round. The layer's ratio is taken per
// round, so that slow drifts of a shared machine touch both sides alike.
void Rounds(benchmark::State& state) {
  std::map<std::string, Totals> total;
  std::map<std::string, double> secsTotal;
  int round = 0;
  for (auto _ : state) {
    std::map<std::string, double> rate;
    for (int k = 0; k < 3; ++k) {
      const Variant& v = kVariants[(round + k) % 3];
      auto start = std::chrono::steady_clock::now();
      double cpu0 = ThreadCpuSeconds();
      Totals t = v.read();
      double cpu = ThreadCpuSeconds() - cpu0;
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (t.docs != gDocs) state.SkipWithError("short read");
      rate[v.name] = double(t.docs) / secs;
      gRates[v.name].push_back(rate[v.name]);
      gCpuNs[v.name].push_back(cpu * 1e9 / double(t.docs));
      total[v.name].docs += t.docs;
      total[v.name].bytes += t.bytes;
      secsTotal[v.name] += secs;
    }
    gRatios.push_back(rate["vexno"] / rate["raw"]);
    ++round;
  }
  for (const Variant& v : kVariants) {
    std::string n = v.name;
    state.counters[n + " docs/s"] = double(total[n].docs) / secsTotal[n];
    state.counters[n + " MB/s"] = double(total[n].bytes) / 1e6 / secsTotal[n];
  }
  state.counters["ratio vexno/raw"] = Median(gRatios);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--docs=", 7) == 0)
      gDocs = std::stoll(argv[i] + 7);
    else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      gRounds = std::stoi(argv[i] + 9);
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());

  vexno_test::Options o;
  o.members = 1;
  o.oplog_max_bytes = int64_t(4) << 30;
  auto server = vexno_test::Server::Start(o);
  if (!server) {
    std::fprintf(stderr, "test server: %s\n", server.error().c_str());
    return 1;
  }
  gServer = std::move(*server);
  gServer->GenerateOplog(gDocs, 300);

  auto s = vexno::Dial({.Addrs = {gServer->Address(0)}, .Timeout = std::chrono::seconds(10)});
  if (!s) {
    std::fprintf(stderr, "dial: %s\n", s.error().Text().c_str());
    return 1;
  }
  gSession = *s;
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

  benchmark::RegisterBenchmark("read/rounds", Rounds)
      ->Iterations(gRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double raw = Median(gRates["raw"]);
  double rawCopy = Median(gRates["raw+copy"]);
  double layer = Median(gRates["vexno"]);
  auto last = gServer->LastOplogEntry();
  double bytesPerDoc = last ? double(last->size()) : 0;
  std::printf("\nmedian over %zu rounds of %lld documents (~%.0f B each):\n", gRates["vexno"].size(),
              static_cast<long long>(gDocs), bytesPerDoc);
  for (auto [name, rate] : {std::pair{"raw", raw}, {"raw+copy", rawCopy}, {"vexno", layer}})
    std::printf("  %-9s %12.0f docs/s %9.1f MB/s %8.1f ns CPU/doc on the reading thread\n", name, rate,
                rate * bytesPerDoc / 1e6, Median(gCpuNs[name]));
  if (raw > 0) {
    std::printf("ratio vexno/raw (docs/s), median of per-round ratios: %.3f (goal >= 0.95)\n", Median(gRatios));
    std::printf("ratio vexno/raw (docs/s), ratio of medians:          %.3f\n", layer / raw);
    std::printf("ratio vexno/raw+copy (docs/s):     %.3f\n", rawCopy > 0 ? layer / rawCopy : 0.0);
    std::printf("ratio raw/vexno (reading CPU/doc): %.3f\n", Median(gCpuNs["raw"]) / Median(gCpuNs["vexno"]));
  }
  gSession.Close();
  mongoc_client_pool_destroy(gPool);
  gServer.reset();
  return 0;
}
