// End-to-end oplog tail throughput, in process, over loopback.
//
//   bench_tail [--docs=N] [--rounds=N] [--data=mixed|uniform] [--only=VARIANT]
//              [--perf=FILE] [--docs_capacity=N] [--fragment=BYTES] [--log=FILE]
//
// N (1,000,000) oplog entries of about 300 bytes wait after a start
// position in the in-process test Vexno server. Each round measures, in a
// rotating order:
//   tail    a supervisor (Agent) runs one cycle: configuration fetch, a new
//           tail from the start position, slices uploaded by the real
//           backup-server client to the in-process test backup server;
//           timed from the cycle's start until the server holds all N
//           entries (its summary, polled every millisecond);
//   raw     the driver's API directly: the tail's own query (ts >= start,
//           oplog replay, tailable, await data) read until the N entries
//           after the start have come (bson lent by the driver, not kept);
//   snappy  snappy::RawCompress of the same N entries' bytes in 10 MiB
//           blocks.
// The goal: tail rate / min(raw, snappy) >= 0.7, as the median of the
// per-round ratios.
//
// Stages (not part of the ratio; they show where the tail's time goes):
//   layer   the same query through the client layer (vexno::Cursor), each
//           entry handed out as a Document, nothing else;
//   +pos    layer, plus the position of every entry decoded (GetOplogID),
//           as the tail's read loop does;
//   +slicer +pos, plus every entry put into a real slicer (default sizes,
//           Snappy) whose consumer drops the slices; timed until the
//           slicer has ended after Docs was closed behind the Nth entry
//           (--docs_capacity=N: an input queue of N places instead of
//           100, for this stage only: an experiment, not the product;
//           --fragment=BYTES: an experimental compressor that does the
//           same Snappy work in fragments of BYTES instead of 64 KiB).
// The tail adds the HTTP upload and the test backup server to +slicer.
//
// Behind the last entry sit a further 10.5 MiB of entries, so that the
// slice holding the last counted entry is cut by size rather than after
// the 60 s slice age; the tail reads and uploads up to one slice of them
// beyond the N it is credited with.
//
// --data=mixed (default): entries as an application writes them, about 3:1
// with Snappy. --data=uniform: the test server's GenerateOplog entries,
// padded with one repeated byte (about 8.5:1, and compressed five times
// faster).
// --only=VARIANT runs that variant alone (for profiling). --perf=FILE
// records the measured phases with `perf record` (DWARF call graphs) into
// FILE; the tail's own time is then longer.
// The agent's log lines go to --log=FILE (default: a temporary file,
// removed unless a round fails).
#include <bson/bson.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <snappy.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "bench/flags.h"
#include "bench/oplog_entries.h"
#include "components/logger/logger.h"
#include "components/mothership/mothership.h"
#include "components/slice/oplog_id.h"
#include "components/slicer/slicer.h"
#include "tests/support/backup_server.h"
#include "tests/support/vexno_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "bench-tail-key-0123456789";

int64_t gDocs = 1000000;
int gRounds = 3;
std::string gData = "mixed";
std::string gOnly;  // run this variant alone
std::string gPerfFile;
std::string gLogFile;
size_t gDocsCapacity = slicer::kDocsCapacity;  // of the +slicer stage only
size_t gFragment = 0;  // +slicer only: the experimental compressor's fragment size; 0: SnappyCompressor

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Env {
  std::unique_ptr<vexno_test::Server> db;
  testsupport::BackupServer backup{{.Port = 0, .CertFile = "", .KeyFile = "", .KeepSliceDocs = false,
                                    .RecordRequests = false}};
  vexno_test::Timestamp startTs;
  int64_t startHash = 0;
  std::string blob;  // the N entries' bytes, concatenated
  mongoc_client_t* raw = nullptr;
};

struct Result {
  double secs = 0;
  double cpu = 0;    // process CPU seconds (every thread, test servers included)
  double setup = 0;  // tail: the cycle (configuration fetch, dial, start)
  double first = 0;  // tail: until the first slice arrived
  int64_t docs = 0;
  bool ok = true;
};

// The driver's own API, with the tail's query and flags.
Result ReadRaw(Env& env) {
  Result r;
  auto t0 = Clock::now();
  double c0 = ProcessCpuSeconds();
  mongoc_collection_t* coll = mongoc_client_get_collection(env.raw, "local", "oplog.rs");
  bson_t filter = BSON_INITIALIZER, gte;
  BSON_APPEND_DOCUMENT_BEGIN(&filter, "ts", &gte);
  bson_append_timestamp(&gte, "$gte", 4, env.startTs.t, env.startTs.i);
  bson_append_document_end(&filter, &gte);
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&opts, "oplogReplay", true);
  BSON_APPEND_BOOL(&opts, "tailable", true);
  BSON_APPEND_BOOL(&opts, "awaitData", true);
  BSON_APPEND_INT64(&opts, "maxAwaitTimeMS", 1000);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
  const bson_t* doc;
  int64_t seen = 0;
  int64_t bytes = 0;
  while (seen < gDocs + 1) {
    if (mongoc_cursor_next(cursor, &doc)) {
      bytes += doc->len;
      ++seen;
      continue;
    }
    bson_error_t err;
    if (mongoc_cursor_error(cursor, &err) || !mongoc_cursor_more(cursor)) {
      std::fprintf(stderr, "raw read ended early after %lld: %s\n", static_cast<long long>(seen), err.message);
      r.ok = false;
      break;
    }
  }
  r.secs = Seconds(Clock::now() - t0);
  r.cpu = ProcessCpuSeconds() - c0;
  r.docs = seen - 1;  // the start entry is not counted
  mongoc_cursor_destroy(cursor);
  bson_destroy(&opts);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  return r;
}

Result CompressSnappy(Env& env) {
  Result r;
  constexpr size_t kBlock = 10 << 20;
  std::string out(snappy::MaxCompressedLength(kBlock), '\0');
  size_t total = 0;
  auto t0 = Clock::now();
  double c0 = ProcessCpuSeconds();
  for (size_t off = 0; off < env.blob.size(); off += kBlock) {
    size_t n = std::min(kBlock, env.blob.size() - off);
    size_t len = 0;
    snappy::RawCompress(env.blob.data() + off, n, out.data(), &len);
    total += len;
  }
  r.secs = Seconds(Clock::now() - t0);
  r.cpu = ProcessCpuSeconds() - c0;
  r.docs = gDocs;
  if (total == 0) r.ok = false;
  return r;
}

enum class Stage { kLayer, kPosition, kSlicer };

// An experiment, for the +slicer stage only: does the same Snappy work in
// fragments of another size. Its output is not one valid block (the stage's
// consumer drops it); only its cost and timing matter.
class FragmentCompressor final : public slicer::Compressor {
 public:
  explicit FragmentCompressor(size_t fragment) : fragment_(fragment) {}
  std::expected<std::string, scrivel::Error> Bytes() const override {
    std::string out = elems_;
    size_t len = 0;
    std::string tail(snappy::MaxCompressedLength(pending_.size()), '\0');
    snappy::RawCompress(pending_.data(), pending_.size(), tail.data(), &len);
    out.append(tail.data(), len);
    return out;
  }
  std::string Name() const override { return "snappy"; }
  scrivel::Error NewCompressor() override {
    elems_.clear();
    pending_.clear();
    return {};
  }
  std::expected<size_t, scrivel::Error> Write(std::span<const uint8_t> bytes) override {
    pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (pending_.size() >= fragment_) {
      const size_t old = elems_.size();
      elems_.resize(old + snappy::MaxCompressedLength(pending_.size()));
      size_t len = 0;
      snappy::RawCompress(pending_.data(), pending_.size(), elems_.data() + old, &len);
      elems_.resize(old + len);
      pending_.clear();
    }
    return bytes.size();
  }

 private:
  size_t fragment_;
  std::string elems_, pending_;
};

// The client layer with the tail's query, and as much of the tail's work
// behind it as `stage` says.
Result ReadStage(Env& env, Stage stage) {
  Result r;
  auto t0 = Clock::now();
  double c0 = ProcessCpuSeconds();
  auto session = vexno::Dial({.Addrs = {env.db->Address(0)}, .Timeout = std::chrono::seconds(10)});
  if (!session) {
    std::fprintf(stderr, "dial: %s\n", session.error().Text().c_str());
    r.ok = false;
    return r;
  }
  slice::OplogID start{static_cast<int64_t>(env.startTs.Value()), env.startHash};
  std::unique_ptr<slicer::Slicer> sl;
  std::atomic<int64_t> consumed{0};
  if (stage == Stage::kSlicer) {
    sl = slicer::NewSlicer(gDocsCapacity, slicer::kSlicesCapacity, slicer::kMinSliceSize,
                           slicer::kMaxSliceSize, slicer::kSliceTimeout,
                           gFragment ? std::make_unique<FragmentCompressor>(gFragment) : slicer::NewSnappyCompressor());
    sl->Start([&consumed](const slice::SlicePtr& s) {
      consumed += s->NumDocs;
      return scrivel::Error();
    });
  }
  {
    vexno::Cursor cursor =
        session->DB("local").C("oplog.rs").Find(start.Query()).OplogReplay().Tailable(std::chrono::seconds(1)).Iter();
    vexno::Document doc;
    int64_t seen = 0;
    slice::OplogID pos;
    while (seen < gDocs + 1) {
      if (cursor.Next(&doc)) {
        ++seen;
        if (stage != Stage::kLayer) pos = slice::GetOplogID(doc);
        if (stage == Stage::kSlicer && seen > 1 && !sl->writeDoc(doc)) {
          r.ok = false;
          break;
        }
        continue;
      }
      if (!cursor.Err().ok() || !cursor.Timeout()) {
        std::fprintf(stderr, "layer read ended early after %lld\n", static_cast<long long>(seen));
        r.ok = false;
        break;
      }
    }
    r.docs = seen - 1;
    if (stage != Stage::kLayer && pos.TS == 0) r.ok = false;
  }
  if (sl) {
    sl->Docs.Close();
    if (!sl->Wait().ok()) r.ok = false;
    if (consumed.load() != r.docs) r.ok = false;
  }
  r.secs = Seconds(Clock::now() - t0);
  r.cpu = ProcessCpuSeconds() - c0;
  session->Close();
  return r;
}

// perf, started disabled and switched on around the tail phases through its
// control FIFO.
class Perf {
 public:
  bool Start(const std::string& file) {
    dir_ = "/tmp/bench-tail-perf-XXXXXX";
    if (!mkdtemp(dir_.data())) return false;
    ctl_ = dir_ + "/ctl";
    ack_ = dir_ + "/ack";
    mkfifo(ctl_.c_str(), 0600);
    mkfifo(ack_.c_str(), 0600);
    std::string self = std::to_string(getpid());
    std::string control = "fifo:" + ctl_ + "," + ack_;
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execlp("perf", "perf", "record", "-q", "-D", "-1", "--control", control.c_str(), "-F", "499", "--call-graph",
             "dwarf,16384", "-p", self.c_str(), "-o", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ctlFd_ = open(ctl_.c_str(), O_WRONLY);
    ackFd_ = open(ack_.c_str(), O_RDONLY);
    return ctlFd_ >= 0 && ackFd_ >= 0;
  }
  void Command(const char* cmd) {
    if (ctlFd_ < 0) return;
    if (write(ctlFd_, cmd, std::strlen(cmd)) < 0) return;
    char buf[16];
    if (read(ackFd_, buf, sizeof buf) < 0) return;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int st;
    waitpid(pid_, &st, 0);
    close(ctlFd_);
    close(ackFd_);
    unlink(ctl_.c_str());
    unlink(ack_.c_str());
    rmdir(dir_.c_str());
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string dir_, ctl_, ack_;
  int ctlFd_ = -1, ackFd_ = -1;
};
Perf gPerf;

Result RunTail(Env& env, int round) {
  Result r;
  const std::string rsId = "bench" + std::to_string(round);
  testsupport::Position start{env.startTs.t, env.startTs.i, env.startHash};
  env.backup.SetConf(kApiKey, testsupport::BackupServer::ReplicaSetConf(rsId, {env.db->Address(0)}, 0, start));
  auto client = mothership::Mothership::NewMothership(kApiKey, env.backup.Address(), "false");
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Text().c_str());
    r.ok = false;
    return r;
  }
  // Default durations and slice sizes: the cycle runs once, by hand.
  agent::Agent ag(*client, logger::DefaultLogger("agent", *client));
  const size_t before = env.backup.GetSummary().Entries;
  const size_t slicesBefore = env.backup.GetSummary().OplogSlices;
  const size_t want = before + static_cast<size_t>(gDocs);

  auto t0 = Clock::now();
  double c0 = ProcessCpuSeconds();
  ag.RunCycle();
  r.setup = Seconds(Clock::now() - t0);
  const auto deadline = t0 + 600s;
  while (true) {
    auto s = env.backup.GetSummary();
    if (r.first == 0 && s.OplogSlices > slicesBefore) r.first = Seconds(Clock::now() - t0);
    if (s.Entries >= want) break;
    if (Clock::now() > deadline || ag.tails.empty() || !ag.tails.begin()->second->IsAlive()) {
      std::fprintf(stderr, "tail round %d: stopped at %zu of %lld entries\n", round, s.Entries - before,
                   static_cast<long long>(gDocs));
      r.ok = false;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  r.secs = Seconds(Clock::now() - t0);
  r.cpu = ProcessCpuSeconds() - c0;
  r.docs = gDocs;
  ag.KillAllAndJoin();
  if (env.backup.GetSummary().RejectedSlices > 0) {
    std::fprintf(stderr, "tail round %d: the server rejected slices\n", round);
    r.ok = false;
  }
  return r;
}

bool Prepare(Env& env) {
  vexno_test::Options o;
  o.members = 1;
  o.oplog_max_bytes = int64_t(4) << 30;
  auto server = vexno_test::Server::Start(o);
  if (!server) {
    std::fprintf(stderr, "test server: %s\n", server.error().c_str());
    return false;
  }
  env.db = std::move(*server);
  // Configuration documents carry the hash as a JSON number: one that a
  // double holds exactly.
  env.startHash = int64_t{0x2545F491} << 12;
  env.startTs = env.db->AppendOplogEntry(std::nullopt, env.startHash).first;

  benchoplog::MixedEntries gen;
  if (gData == "uniform") {
    env.db->GenerateOplog(gDocs, 300);
  } else {
    benchoplog::AppendMixed(*env.db, gen, gDocs);
  }
  // The entries' bytes, for the compression baseline (read once, untimed).
  std::string uri = "mongodb://" + env.db->Address(0) + "/?directConnection=true&retryWrites=false&socketTimeoutMS=60000";
  env.raw = mongoc_client_new(uri.c_str());
  mongoc_client_set_error_api(env.raw, MONGOC_ERROR_API_VERSION_2);
  {
    mongoc_collection_t* coll = mongoc_client_get_collection(env.raw, "local", "oplog.rs");
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* c = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
    const bson_t* doc;
    int64_t k = 0;
    while (mongoc_cursor_next(c, &doc)) {
      if (k++ == 0) continue;  // the start entry
      env.blob.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    }
    mongoc_cursor_destroy(c);
    mongoc_collection_destroy(coll);
    if (k != gDocs + 1) {
      std::fprintf(stderr, "oplog holds %lld entries, expected %lld\n", static_cast<long long>(k),
                   static_cast<long long>(gDocs + 1));
      return false;
    }
  }
  // The slice that holds the last counted entry is cut by size.
  const int64_t padBytes = (21 << 20) / 2;
  const int64_t perEntry = static_cast<int64_t>(env.blob.size()) / gDocs + 1;
  if (gData == "uniform") {
    env.db->GenerateOplog(padBytes / perEntry + 1, 300);
  } else {
    benchoplog::AppendMixed(*env.db, gen, padBytes / perEntry + 1);
  }
  return env.backup.Start().empty();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto val = [&](const char* flag) { return benchflags::FlagValue(argv[i], flag); };
    if (auto v = val("--docs=")) {
      gDocs = std::stoll(v);
    } else if (auto v = val("--rounds=")) {
      gRounds = std::stoi(v);
    } else if (auto v = val("--data=")) {
      gData = v;
    } else if (auto v = val("--only=")) {
      gOnly = v;
    } else if (auto v = val("--perf=")) {
      gPerfFile = v;
    } else if (auto v = val("--docs_capacity=")) {
      gDocsCapacity = std::stoul(v);
    } else if (auto v = val("--fragment=")) {
      gFragment = std::stoul(v);
    } else if (auto v = val("--log=")) {
      gLogFile = v;
    } else {
      std::fprintf(stderr,
                   "usage: bench_tail [--docs=N] [--rounds=N] [--data=mixed|uniform] [--only=VARIANT] [--perf=FILE] "
                   "[--docs_capacity=N] [--fragment=BYTES] [--log=FILE]\n");
      return 2;
    }
  }
  if (gData != "mixed" && gData != "uniform") {
    std::fprintf(stderr, "--data: mixed or uniform\n");
    return 2;
  }
  mongoc_init();

  Env env;
  auto p0 = Clock::now();
  if (!Prepare(env)) return 1;
  const double bytesPerDoc = double(env.blob.size()) / double(gDocs);
  std::printf("tail throughput: %lld %s entries, %.0f B each on average (%.1f MB), prepared in %.1f s\n",
              static_cast<long long>(gDocs), gData.c_str(), bytesPerDoc, double(env.blob.size()) / 1e6,
              Seconds(Clock::now() - p0));
  std::fflush(stdout);

  // The agent logs to standard error; keep its lines out of the report.
  bool keepLog = !gLogFile.empty();
  if (gLogFile.empty()) {
    char tmpl[] = "/tmp/bench-tail-log-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    gLogFile = tmpl;
  }
  int savedErr = dup(2);
  int logFd = open(gLogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(logFd, 2);
  close(logFd);

  if (!gPerfFile.empty() && !gPerf.Start(gPerfFile)) {
    dup2(savedErr, 2);
    std::fprintf(stderr, "perf could not be started\n");
    return 1;
  }

  std::map<std::string, std::vector<Result>> results;
  std::vector<double> ratios;
  const std::vector<std::string> all = {"tail", "raw", "snappy", "layer", "+pos", "+slicer"};
  if (!gOnly.empty() && std::find(all.begin(), all.end(), gOnly) == all.end()) {
    dup2(savedErr, 2);
    std::fprintf(stderr, "--only: one of tail raw snappy layer +pos +slicer\n");
    return 2;
  }
  const std::vector<std::string> order = gOnly.empty() ? all : std::vector<std::string>{gOnly};
  bool ok = true;
  for (int round = 0; round < gRounds; ++round) {
    std::map<std::string, double> rate;
    for (size_t k = 0; k < order.size(); ++k) {
      const std::string& what = order[(size_t(round) + k) % order.size()];
      if (!gPerfFile.empty()) gPerf.Command("enable");
      Result r = what == "tail"     ? RunTail(env, round)
                 : what == "raw"    ? ReadRaw(env)
                 : what == "snappy" ? CompressSnappy(env)
                 : what == "layer"  ? ReadStage(env, Stage::kLayer)
                 : what == "+pos"   ? ReadStage(env, Stage::kPosition)
                                    : ReadStage(env, Stage::kSlicer);
      if (!gPerfFile.empty()) gPerf.Command("disable");
      ok = ok && r.ok && r.docs == gDocs;
      rate[what] = double(r.docs) / r.secs;
      results[what].push_back(r);
      std::printf("  round %d %-7s %7.3f s%s\n", round + 1, what.c_str(), r.secs, r.ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
    if (gOnly.empty()) ratios.push_back(rate["tail"] / std::min(rate["raw"], rate["snappy"]));
  }
  if (!gPerfFile.empty()) gPerf.Stop();
  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);

  std::printf("%-7s %10s %12s %9s %12s %14s\n", "", "median s", "entries/s", "MB/s", "CPU s/run", "CPU us/entry");
  for (const char* what : {"tail", "raw", "snappy", "layer", "+pos", "+slicer"}) {
    auto it = results.find(what);
    if (it == results.end()) continue;
    std::vector<double> secs, cpu;
    for (const auto& r : it->second) {
      secs.push_back(r.secs);
      cpu.push_back(r.cpu);
    }
    double s = Median(secs);
    std::printf("%-7s %10.3f %12.0f %9.1f %12.2f %14.2f\n", what, s, double(gDocs) / s,
                double(gDocs) * bytesPerDoc / 1e6 / s, Median(cpu), Median(cpu) * 1e6 / double(gDocs));
  }
  if (results.count("tail")) {
    std::vector<double> setup, first;
    for (const auto& r : results["tail"]) {
      setup.push_back(r.setup);
      first.push_back(r.first);
    }
    auto sum = env.backup.GetSummary();
    std::printf("tail: cycle (conf fetch, dial, start) %.3f s, first slice after %.3f s (medians); server got %zu "
                "slices, %.1f MB -> %.1f MB (%.2f:1)\n",
                Median(setup), Median(first), sum.OplogSlices, double(sum.UncompressedBytes) / 1e6,
                double(sum.CompressedBytes) / 1e6,
                sum.CompressedBytes ? double(sum.UncompressedBytes) / double(sum.CompressedBytes) : 0.0);
  }
  std::printf("(CPU is the whole process's: agent side, both test servers and the poller together)\n");
  if (!ratios.empty()) {
    std::printf("ratio tail / min(raw, snappy), per round:");
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf("\nratio tail / min(raw, snappy), median: %.3f (goal >= 0.7)\n", Median(ratios));
  }
  if (!ok) {
    std::printf("FAILED: see the agent's log in %s\n", gLogFile.c_str());
    return 1;
  }
  if (!keepLog) unlink(gLogFile.c_str());
  return 0;
}
