// End-to-end oplog tail throughput and CPU per entry, over loopback.
//
//   bench_tail [--docs=N] [--rounds=N] [--data=mixed|uniform] [--only=VARIANT]
//              [--perf=FILE] [--fragment=BYTES] [--log=FILE]
//
// Both test servers run in a child process of their own, so that this
// process's CPU time is the agent's alone (plus the raw baselines, which
// are measured here as a client would run them). N (1,000,000) oplog
// entries of about 300 bytes wait after a start position in the test Vexno
// server; the test backup server acknowledges each slice as soon as it has
// read it and checks it afterwards (every check still runs; a rejected
// slice fails the benchmark). Each round measures, in a rotating order:
//   tail    a supervisor (Agent) runs one cycle: configuration fetch, a new
//           tail from the start position, slices uploaded by the real
//           backup-server client; timed from the cycle's start until the
//           server has acknowledged all N entries (the child reports it;
//           nothing polls here);
//   raw     the driver's API directly: the tail's own query (ts >= start,
//           oplog replay, tailable, await data) read until the N entries
//           after the start have come (bson lent by the driver, not kept);
//   snappy  snappy::RawCompress of the same N entries' bytes in 10 MiB
//           blocks, on one core.
// The stages show where the tail's time goes, each the tail's own work up
// to a point (the tail decodes no position per entry, and neither do they):
//   layer   the same query through the client layer (vexno::Cursor), each
//           entry lent by the cursor as the tail reads it (no copy);
//   +slicer layer, plus every entry put into a real slicer (default sizes,
//           Snappy) the way the tail does it (the reading thread fills the
//           open slice), whose consumer drops the slices; timed until the
//           slicer has ended after the input ended behind the Nth entry
//           (--fragment=BYTES: an experimental compressor that does the
//           same Snappy work in fragments of BYTES instead of 64 KiB);
//   upload  the upload alone: the N entries, compressed beforehand into
//           10 MiB slices (untimed), pushed one after another by the real
//           backup-server client.
// The tail is +slicer with the upload behind it, overlapped.
//   +slicer1  +slicer with one compression worker instead of three.
//   tail-q  the tail as it was built before: entries handed one by one
//           through the slicer's input queue (100 places) to its batching
//           thread, as the sync and the fetch still do; measured in the
//           same rounds, for the side-by-side comparison.
//
// Two figures close the report, medians of the per-round ratios:
//   tail rate / min(raw rate, snappy rate)                    goal >= 0.8
//   agent CPU per entry / (raw read CPU + snappy CPU) per entry  goal <= 1.5
//
// Each round also prints the host's steal time (/proc/stat: time the
// hypervisor gave this machine's CPUs to other guests); rounds with steal
// run slower as a whole, the tail more than one-core Snappy, and the
// report gives the ratio over the rounds without it as well.
//
// Behind the last entry sit a further 10.5 MiB of entries, so that the
// slice holding the last counted entry is cut by size rather than after
// the 60 s slice age; the tail reads and uploads up to one slice of them
// beyond the N it is credited with (its CPU includes them).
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
// The process allocates as the agent binary does (tcmalloc, linked in).
#include <bson/bson.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <poll.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "bench/flags.h"
#include "bench/oplog_entries.h"
#include "bench/proc_stats.h"
#include "components/logger/logger.h"
#include "components/mothership/mothership.h"
#include "components/slice/oplog_id.h"
#include "components/slicer/slicer.h"
#include "tests/support/backup_server.h"
#include "tests/support/vexno_server.h"
#include "vexno/uri.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "bench-tail-key-0123456789";

int64_t gDocs = 1000000;
int gRounds = 5;
std::string gData = "mixed";
std::string gOnly;  // run this variant alone
std::string gPerfFile;
std::string gLogFile;
size_t gFragment = 0;  // +slicer only: the experimental compressor's fragment size; 0: SnappyCompressor

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (min-max)" of `v`.
std::string Spread(const std::vector<double>& v, const char* fmt = "%.3f") {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, Median(v));
  std::snprintf(b, sizeof b, fmt, *lo);
  std::snprintf(c, sizeof c, fmt, *hi);
  return std::string(a) + " (" + b + "-" + c + ")";
}

// This process's CPU time: the agent's and the baselines', never the
// servers' (they run in the child).
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The child process that runs both test servers. It answers one line per
// command line:
//   conf RSID        serve a configuration with replica set RSID at the
//                    start position                      -> "ok"
//   acked            entries acknowledged so far         -> "acked N"
//   wait N           wait until N entries are acknowledged -> "acked M"
//   checked          wait for every check; the rejected slices -> "rejected K"
// It ends when its command pipe closes.
struct ServerInfo {
  std::string db, backup;
  uint32_t t = 0, i = 0;
  int64_t hash = 0;
};

bool PrepareServers(vexno_test::Server& db, testsupport::BackupServer& backup, ServerInfo& info) {
  // Configuration documents carry the hash as a JSON number: one that a
  // double holds exactly.
  info.hash = int64_t{0x2545F491} << 12;
  auto startTs = db.AppendOplogEntry(std::nullopt, info.hash).first;
  info.t = startTs.t;
  info.i = startTs.i;
  benchoplog::MixedEntries gen;
  int64_t bytes = 0;
  if (gData == "uniform") {
    db.GenerateOplog(gDocs, 300);
    bytes = gDocs * 250;  // below the entries' size: sizes the padding below generously
  } else {
    bytes = benchoplog::AppendMixed(db, gen, gDocs);
  }
  // The slice that holds the last counted entry is cut by size.
  const int64_t padBytes = (21 << 20) / 2;
  const int64_t perEntry = bytes / gDocs + 1;
  if (gData == "uniform") {
    db.GenerateOplog(padBytes / perEntry + 1, 300);
  } else {
    benchoplog::AppendMixed(db, gen, padBytes / perEntry + 1);
  }
  info.db = db.Address(0);
  if (!backup.Start().empty()) return false;
  info.backup = backup.Address();
  return true;
}

[[noreturn]] void ServeChild(int in, int out) {
  vexno_test::Options o;
  o.members = 1;
  o.oplog_max_bytes = int64_t(4) << 30;
  auto server = vexno_test::Server::Start(o);
  FILE* w = fdopen(out, "w");
  if (!server) {
    std::fprintf(w, "error test server: %s\n", server.error().c_str());
    std::fflush(w);
    _exit(1);
  }
  testsupport::BackupServer::Options bo;
  bo.KeepSliceDocs = false;
  bo.RecordRequests = false;
  bo.AckThenCheck = true;
  testsupport::BackupServer backup(bo);
  ServerInfo info;
  if (!PrepareServers(**server, backup, info)) {
    std::fprintf(w, "error backup server\n");
    std::fflush(w);
    _exit(1);
  }
  std::fprintf(w, "ready %s %s %u %u %lld\n", info.db.c_str(), info.backup.c_str(), info.t, info.i,
               static_cast<long long>(info.hash));
  std::fflush(w);
  FILE* r = fdopen(in, "r");
  char line[256];
  testsupport::Position start{info.t, info.i, info.hash};
  while (std::fgets(line, sizeof line, r)) {
    std::string cmd(line);
    if (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    if (cmd.starts_with("conf ")) {
      backup.SetConf(kApiKey, testsupport::BackupServer::ReplicaSetConf(cmd.substr(5), {info.db}, 0, start));
      std::fprintf(w, "ok\n");
    } else if (cmd == "acked") {
      std::fprintf(w, "acked %zu\n", backup.GetSummary().AckedEntries);
    } else if (cmd.starts_with("wait ")) {
      const size_t want = std::stoull(cmd.substr(5));
      backup.WaitFor([want](testsupport::BackupServer& b) { return b.GetSummary().AckedEntries >= want; }, 600s);
      std::fprintf(w, "acked %zu\n", backup.GetSummary().AckedEntries);
    } else if (cmd == "checked") {
      backup.DrainChecks();
      std::fprintf(w, "rejected %zu\n", backup.GetSummary().RejectedSlices);
    } else {
      std::fprintf(w, "error unknown command\n");
    }
    std::fflush(w);
  }
  backup.Stop();
  _exit(0);
}

class Servers {
 public:
  bool Start() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      ServeChild(toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    close(fromChild[1]);
    out_ = fdopen(toChild[1], "w");
    inFd_ = fromChild[0];
    std::string ready = Line(-1);
    std::istringstream in(ready);
    std::string word;
    long long hash = 0;
    in >> word >> info.db >> info.backup >> info.t >> info.i >> hash;
    info.hash = hash;
    if (word != "ready") {
      std::fprintf(stderr, "servers: %s\n", ready.c_str());
      return false;
    }
    return true;
  }
  ~Servers() {
    if (out_) std::fclose(out_);  // the child ends at the end of its input
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  void Send(const std::string& cmd) {
    std::fprintf(out_, "%s\n", cmd.c_str());
    std::fflush(out_);
  }
  // The next reply line; "" when `timeoutMs` (>= 0) passed first.
  std::string Line(int timeoutMs) {
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{inFd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return "";
      char b[512];
      ssize_t n = read(inFd_, b, sizeof b);
      if (n <= 0) return "error the servers ended";
      buf_.append(b, size_t(n));
    }
  }
  std::string Ask(const std::string& cmd) {
    Send(cmd);
    return Line(-1);
  }
  size_t Number(const std::string& cmd) {
    std::string l = Ask(cmd);
    auto sp = l.find(' ');
    return sp == std::string::npos ? 0 : std::stoull(l.substr(sp + 1));
  }

  ServerInfo info;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int inFd_ = -1;
  std::string buf_;
};

struct Env {
  Servers servers;
  vexno_test::Timestamp startTs;
  int64_t startHash = 0;
  std::string blob;  // the N entries' bytes, concatenated
  std::vector<slice::Slice> slices;  // the same entries as 10 MiB slices, for the upload stage
  mongoc_client_t* raw = nullptr;
};

struct Result {
  double secs = 0;
  double cpu = 0;    // this process's CPU seconds (the agent's; the servers run in the child)
  double setup = 0;  // tail: the cycle (configuration fetch, dial, start)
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

enum class Stage { kLayer, kSlicer };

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
// behind it as `stage` says: like the tail's read loop, each entry after
// the start is lent by the cursor (no copy) and handed on; no position is
// decoded per entry.
Result ReadStage(Env& env, Stage stage, int workers = slicer::SnappyCompressor::kDefaultWorkers) {
  Result r;
  auto t0 = Clock::now();
  double c0 = ProcessCpuSeconds();
  auto session = vexno::Dial({.Addrs = {env.servers.info.db}, .Timeout = std::chrono::seconds(10)});
  if (!session) {
    std::fprintf(stderr, "dial: %s\n", session.error().Text().c_str());
    r.ok = false;
    return r;
  }
  slice::OplogID start{static_cast<int64_t>(env.startTs.Value()), env.startHash};
  std::unique_ptr<slicer::Slicer> sl;
  std::atomic<int64_t> consumed{0};
  if (stage == Stage::kSlicer) {
    sl = slicer::NewSlicer(slicer::kDocsCapacity, slicer::kSlicesCapacity, slicer::kMinSliceSize,
                           slicer::kMaxSliceSize, slicer::kSliceTimeout,
                           gFragment ? std::make_unique<FragmentCompressor>(gFragment)
                                     : slicer::NewSnappyCompressor(workers));
    sl->StartDirect([&consumed](const slice::SlicePtr& s) {
      consumed += s->NumDocs;
      return scrivel::Error();
    });
  }
  {
    vexno::Cursor cursor =
        session->DB("local").C("oplog.rs").Find(start.Query()).OplogReplay().Tailable(std::chrono::seconds(1)).Iter();
    vexno::Document first;
    std::span<const uint8_t> entry;
    int64_t seen = 0;
    while (seen < gDocs + 1) {
      // As the tail: the start entry copied, every later one lent.
      if (seen == 0 ? cursor.Next(&first) : cursor.NextLent(&entry)) {
        ++seen;
        if (stage == Stage::kSlicer && seen > 1 && !sl->writeDocDirect(entry)) {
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
    // The last entry read, as the tail finds it when its loop ends.
    std::optional<vexno::Document> last;
    if (sl) {
      last = sl->LastTaken();
    } else if (auto d = vexno::Document::FromBytes(entry); d) {
      last = std::move(*d);
    }
    if (!last || slice::GetOplogID(*last).TS == 0) r.ok = false;
  }
  if (sl) {
    sl->EndDirect();
    if (!sl->Wait().ok()) r.ok = false;
    if (consumed.load() != r.docs) r.ok = false;
  }
  r.secs = Seconds(Clock::now() - t0);
  r.cpu = ProcessCpuSeconds() - c0;
  session->Close();
  return r;
}

// The entries as slices of 10 MiB, compressed, as a slicer cuts them; the
// first one starts at the start position, as the tail's consumer sets it.
void MakeSlices(Env& env) {
  vexno::DocumentBuilder start;
  start.AppendTimestamp("ts", vexno::Timestamp::From(env.startTs.t, env.startTs.i)).AppendInt64("h", env.startHash);
  std::optional<vexno::Document> last = start.Build();
  size_t off = 0;
  while (off < env.blob.size()) {
    slice::Slice s;
    s.CompressionFormat = "snappy";
    s.SliceNum = int64_t(env.slices.size());
    s.FirstDoc = last;
    s.LastDoc = last;
    const size_t begin = off;
    while (off < env.blob.size() && s.UnzippedSize < slicer::kMinSliceSize) {
      uint32_t len = 0;
      std::memcpy(&len, env.blob.data() + off, 4);
      auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(env.blob.data() + off), len);
      s.addDoc(bytes, vexno::Document::CopyTrusted(bytes.data(), bytes.size()));
      off += len;
    }
    snappy::Compress(env.blob.data() + begin, off - begin, &s.Bytes);
    last = s.LastDoc;
    env.slices.push_back(std::move(s));
  }
}

// The upload alone: the prepared slices pushed one after another by the
// real client, each acknowledged before the next.
Result Upload(Env& env, int round) {
  Result r;
  const std::string rsId = "upload" + std::to_string(round);
  auto client = mothership::Mothership::NewMothership(kApiKey, env.servers.info.backup, "false");
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Text().c_str());
    r.ok = false;
    return r;
  }
  auto t0 = Clock::now();
  double c0 = ProcessCpuSeconds();
  for (auto& s : env.slices) {
    if (scrivel::Error err = (*client)->PushOplogSlice(rsId, s); !err.ok()) {
      std::fprintf(stderr, "upload round %d: %s\n", round, err.Text().c_str());
      r.ok = false;
      break;
    }
    r.docs += s.NumDocs;
  }
  r.secs = Seconds(Clock::now() - t0);
  r.cpu = ProcessCpuSeconds() - c0;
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

// `queued`: the tail hands entries over through the slicer's input queue
// instead of filling slices itself (the previous design, for comparison).
Result RunTail(Env& env, int round, bool queued = false) {
  Result r;
  const std::string rsId = (queued ? "queued" : "bench") + std::to_string(round);
  if (env.servers.Ask("conf " + rsId) != "ok") {
    r.ok = false;
    return r;
  }
  auto client = mothership::Mothership::NewMothership(kApiKey, env.servers.info.backup, "false");
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Text().c_str());
    r.ok = false;
    return r;
  }
  // Default durations and slice sizes: the cycle runs once, by hand.
  agent::AgentOptions options;
  options.tail.fillDirectly = !queued;
  agent::Agent ag(*client, logger::DefaultLogger("agent", *client), options);
  const size_t want = env.servers.Number("acked") + static_cast<size_t>(gDocs);

  auto t0 = Clock::now();
  double c0 = ProcessCpuSeconds();
  ag.RunCycle();
  r.setup = Seconds(Clock::now() - t0);
  // The child answers once the server has acknowledged `want` entries; this
  // thread sleeps meanwhile, looking at the tail every 100 ms.
  env.servers.Send("wait " + std::to_string(want));
  while (true) {
    std::string line = env.servers.Line(100);
    if (!line.empty()) {
      r.ok = line.starts_with("acked ") && std::stoull(line.substr(6)) >= want;
      break;
    }
    if (ag.tails.empty() || !ag.tails.begin()->second->IsAlive()) {
      std::fprintf(stderr, "tail round %d: the tail ended early\n", round);
      r.ok = false;
      break;
    }
  }
  r.secs = Seconds(Clock::now() - t0);
  r.cpu = ProcessCpuSeconds() - c0;
  r.docs = gDocs;
  ag.KillAllAndJoin();
  return r;
}

// The N entries' bytes, for the compression baseline and the upload stage
// (read once, untimed).
bool ReadBlob(Env& env) {
  mongoc_collection_t* coll = mongoc_client_get_collection(env.raw, "local", "oplog.rs");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* c = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  const bson_t* doc;
  int64_t k = 0;
  while (k < gDocs + 1 && mongoc_cursor_next(c, &doc)) {
    if (k++ == 0) continue;  // the start entry
    env.blob.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  }
  mongoc_cursor_destroy(c);
  mongoc_collection_destroy(coll);
  if (k != gDocs + 1) {
    std::fprintf(stderr, "oplog holds %lld entries, expected at least %lld\n", static_cast<long long>(k),
                 static_cast<long long>(gDocs + 1));
    return false;
  }
  return true;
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
    } else if (auto v = val("--fragment=")) {
      gFragment = std::stoul(v);
    } else if (auto v = val("--log=")) {
      gLogFile = v;
    } else {
      std::fprintf(stderr,
                   "usage: bench_tail [--docs=N] [--rounds=N] [--data=mixed|uniform] [--only=VARIANT] [--perf=FILE] "
                   "[--fragment=BYTES] [--log=FILE]\n");
      return 2;
    }
  }
  if (gData != "mixed" && gData != "uniform") {
    std::fprintf(stderr, "--data: mixed or uniform\n");
    return 2;
  }
  const std::vector<std::string> all = {"tail", "raw", "snappy", "layer", "+slicer", "upload", "tail-q", "+slicer1"};
  if (!gOnly.empty() && std::find(all.begin(), all.end(), gOnly) == all.end()) {
    std::fprintf(stderr, "--only: one of tail raw snappy layer +slicer upload tail-q +slicer1\n");
    return 2;
  }

  // The servers' process is forked before this one starts any thread.
  Env env;
  auto p0 = Clock::now();
  if (!env.servers.Start()) return 1;
  env.startTs = {env.servers.info.t, env.servers.info.i};
  env.startHash = env.servers.info.hash;
  mongoc_init();
  std::string uri = vexno::UriBuilder({env.servers.info.db})
                        .Direct(true)
                        .RetryWrites(false)
                        .SocketTimeout(std::chrono::seconds(60))
                        .Text();
  env.raw = mongoc_client_new(uri.c_str());
  mongoc_client_set_error_api(env.raw, MONGOC_ERROR_API_VERSION_2);
  if (!ReadBlob(env)) {
    env.servers.Kill();
    return 1;
  }
  MakeSlices(env);
  const double bytesPerDoc = double(env.blob.size()) / double(gDocs);
  std::printf("tail throughput: %lld %s entries, %.0f B each on average (%.1f MB), prepared in %.1f s; "
              "test servers in process %s\n",
              static_cast<long long>(gDocs), gData.c_str(), bytesPerDoc, double(env.blob.size()) / 1e6,
              Seconds(Clock::now() - p0), "apart (agent CPU measured alone)");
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
  std::vector<double> ratios, cpuRatios, abRates, abCpu, workerRates, workerCpu, steals;
  const std::vector<std::string> order = gOnly.empty() ? all : std::vector<std::string>{gOnly};
  bool ok = true;
  for (int round = 0; round < gRounds; ++round) {
    std::map<std::string, Result> got;
    const double steal0 = benchproc::MachineStealSeconds();
    for (size_t k = 0; k < order.size(); ++k) {
      const std::string& what = order[(size_t(round) + k) % order.size()];
      if (!gPerfFile.empty()) gPerf.Command("enable");
      Result r = what == "tail"      ? RunTail(env, round)
                 : what == "raw"     ? ReadRaw(env)
                 : what == "snappy"  ? CompressSnappy(env)
                 : what == "layer"   ? ReadStage(env, Stage::kLayer)
                 : what == "+slicer" ? ReadStage(env, Stage::kSlicer)
                 : what == "tail-q"  ? RunTail(env, round, /*queued=*/true)
                 : what == "+slicer1" ? ReadStage(env, Stage::kSlicer, 1)
                                     : Upload(env, round);
      if (!gPerfFile.empty()) gPerf.Command("disable");
      ok = ok && r.ok && r.docs == gDocs;
      got[what] = r;
      results[what].push_back(r);
      std::printf("  round %d %-7s %7.3f s  cpu %6.3f s%s\n", round + 1, what.c_str(), r.secs, r.cpu,
                  r.ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
    steals.push_back(benchproc::MachineStealSeconds() - steal0);
    std::printf("  round %d: host steal %.2f s\n", round + 1, steals.back());
    if (gOnly.empty()) {
      auto rate = [&](const char* w) { return double(got[w].docs) / got[w].secs; };
      ratios.push_back(rate("tail") / std::min(rate("raw"), rate("snappy")));
      cpuRatios.push_back(got["tail"].cpu / (got["raw"].cpu + got["snappy"].cpu));
      abRates.push_back(rate("tail") / rate("tail-q"));
      abCpu.push_back(got["tail"].cpu / got["tail-q"].cpu);
      workerRates.push_back(got["+slicer1"].secs / got["+slicer"].secs);
      workerCpu.push_back(got["+slicer"].cpu / got["+slicer1"].cpu);
    }
  }
  if (!gPerfFile.empty()) gPerf.Stop();
  // Every slice was checked after its acknowledgement: none may have failed.
  const std::string checked = env.servers.Ask("checked");
  if (checked != "rejected 0") {
    std::printf("FAILED: the test backup server's checks: %s\n", checked.c_str());
    ok = false;
  }
  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);

  std::printf("%-7s %22s %12s %9s %20s %14s\n", "", "s, median (min-max)", "entries/s", "MB/s", "CPU s (min-max)",
              "CPU us/entry");
  for (const std::string& what : all) {
    auto it = results.find(what);
    if (it == results.end()) continue;
    std::vector<double> secs, cpu;
    for (const auto& r : it->second) {
      secs.push_back(r.secs);
      cpu.push_back(r.cpu);
    }
    double s = Median(secs);
    std::printf("%-7s %22s %12.0f %9.1f %20s %14.2f\n", what.c_str(), Spread(secs).c_str(), double(gDocs) / s,
                double(gDocs) * bytesPerDoc / 1e6 / s, Spread(cpu, "%.2f").c_str(),
                Median(cpu) * 1e6 / double(gDocs));
  }
  if (results.count("tail")) {
    std::vector<double> setup;
    for (const auto& r : results["tail"]) setup.push_back(r.setup);
    std::printf("tail: cycle (conf fetch, dial, start) %.3f s (median)\n", Median(setup));
  }
  std::printf("(CPU is this process's: the agent's alone; the test servers run in a child process)\n");
  if (!ratios.empty()) {
    std::printf("per round, tail / min(raw, snappy):");
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf("\nper round, agent CPU / (raw + snappy) CPU:");
    for (double r : cpuRatios) std::printf(" %.3f", r);
    std::printf("\ntail (slices filled by the reading thread) against tail-q (entries queued to the slicer), same "
                "run: rate %s, CPU %s\n",
                Spread(abRates).c_str(), Spread(abCpu).c_str());
    std::printf("+slicer (%d compression workers) against +slicer1 (one), same run: rate %s, CPU %s\n",
                slicer::SnappyCompressor::kDefaultWorkers, Spread(workerRates).c_str(), Spread(workerCpu).c_str());
    // This machine is a guest: when the host gives its CPUs to others
    // ("steal"), every cross-thread hand-off waits longer and the tail,
    // with its five threads, slows more than one-core Snappy does.
    std::printf("host steal per round, s:");
    for (double st : steals) std::printf(" %.2f", st);
    std::vector<double> calm;
    for (size_t i = 0; i < ratios.size(); ++i)
      if (steals[i] < 0.1) calm.push_back(ratios[i]);
    if (calm.empty()) {
      std::printf("\nrounds with under 0.1 s of steal: none\n");
    } else {
      std::printf("\nrounds with under 0.1 s of steal: %zu of %zu, their tail / min(raw, snappy) median %.3f\n",
                  calm.size(), ratios.size(), Median(calm));
    }
    std::printf("ratio tail / min(raw, snappy), median: %.3f (goal >= 0.8)\n", Median(ratios));
    std::printf("agent CPU per entry / (raw read + snappy) CPU per entry, median: %.3f (goal <= 1.5)\n",
                Median(cpuRatios));
  }
  if (!ok) {
    std::printf("FAILED: see the agent's log in %s\n", gLogFile.c_str());
    return 1;
  }
  if (!keepLog) unlink(gLogFile.c_str());
  return 0;
}
