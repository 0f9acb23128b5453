// The real `agent` binary against the in-process test servers: what it
// costs when idle, how much memory it holds behind a slow backup server,
// and what it costs while it follows a busy source.
//
//   bench_agent [--only=idle|slow|burst|busy] [--agent=PATH]
//               [--idle_seconds=S] [--idle_tails=N]
//               [--slow_seconds=S] [--slow_delay_ms=MS] [--slow_docs=N]
//               [--burst_docs=N]
//               [--busy_seconds=S] [--busy_rates=R1,R2,...]
//               [--max_batch_bytes=N] [--perf=PREFIX]
//
// Each scenario starts the agent in a fresh temporary directory whose
// local.config points at an in-process test backup server; the
// configuration document tails one or more replica sets of an in-process
// test Vexno server (one member) from a start position that exists.
// CPU time is the agent process's utime + stime (/proc/<pid>/stat, 10 ms
// ticks), cross-checked with the sum of its threads' on-CPU time
// (schedstat, ns); memory is VmRSS and VmHWM (/proc/<pid>/status).
//
//   idle   N (20) tails, each of its own replica-set id on the one server,
//          with nothing to read: CPU over S (10) seconds after every tail
//          has started and settled; resident memory. Goal: < 1% of a core.
//          The figure for 60 s: --idle_seconds=60.
//   slow   one tail with N (1,000,000) entries of ~300 bytes arriving at
//          once, every slice upload delayed MS (1000) ms by the backup
//          server: VmRSS sampled every 10 ms for S (12) s, peak growth
//          over the idle tail's RSS, against the slicer's bound.
//   burst  one tail with N (300,000) entries waiting behind its start (and
//          10.5 MiB more, so the last counted one is cut by size): the
//          agent's CPU per entry at full speed, and its rate.
//   busy   one tail; a writer appends entries steadily at each rate
//          (20,000 and 100,000 entries/s) for S (20) s: the agent's CPU %
//          against the rate times the burst's CPU per entry, and its
//          busiest threads.
// --perf=PREFIX records the agent during each measured window with
// `perf record` into PREFIX.<scenario>.data. --max_batch_bytes=N limits
// the test server's reply batches (default 16 MiB, as a real server's).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <snappy.h>

#include "bench/flags.h"
#include "bench/oplog_entries.h"
#include "bench/proc_stats.h"
#include "tests/e2e/child.h"
#include "tests/support/backup_server.h"
#include "tests/support/vexno_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchproc::MiB;

constexpr const char* kApiKey = "bench-agent-key-0123456789";
// Configuration documents carry the hash as a JSON number: one that a
// double holds exactly.
constexpr int64_t kStartHash = int64_t{0x2545F491} << 12;

std::string gAgent;
std::string gOnly;
std::string gPerf;
int gIdleSeconds = 10;
int gIdleTails = 20;
int gSlowSeconds = 12;
int gSlowDelayMs = 1000;
int64_t gSlowDocs = 1000000;
int64_t gBurstDocs = 300000;
int gBusySeconds = 20;
std::vector<int64_t> gBusyRates = {20000, 100000};
int64_t gMaxBatchBytes = 16 << 20;  // the test server's reply batch limit, as a real server's
bool gFailed = false;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  gFailed = true;
}

// One test Vexno server with a start entry.
struct Source {
  std::unique_ptr<vexno_test::Server> db;
  testsupport::Position start;

  bool Start() {
    vexno_test::Options o;
    o.members = 1;
    o.oplog_max_bytes = int64_t(4) << 30;
    o.max_batch_bytes = gMaxBatchBytes;
    auto s = vexno_test::Server::Start(o);
    if (!s) {
      Fail("test server: " + s.error());
      return false;
    }
    db = std::move(*s);
    auto ts = db->AppendOplogEntry(std::nullopt, kStartHash).first;
    start = {ts.t, ts.i, kStartHash};
    return true;
  }
};

// A configuration document with replica sets rs0..rs<n-1>, all on `host`,
// each tailed from `start`.
nlohmann::ordered_json ConfOf(int n, const std::string& host, const testsupport::Position& start) {
  nlohmann::ordered_json doc = testsupport::BackupServer::ReplicaSetConf("rs0", {host}, 0, start);
  for (int i = 1; i < n; ++i) {
    auto one = testsupport::BackupServer::ReplicaSetConf("rs" + std::to_string(i), {host}, 0, start);
    for (auto& [id, rs] : one["replicaSets"].items()) doc["replicaSets"][id] = rs;
  }
  return doc;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `perf record` of one process, for one window.
class PerfRecord {
 public:
  PerfRecord(pid_t target, const std::string& scenario) {
    if (gPerf.empty()) return;
    std::string file = gPerf + "." + scenario + ".data";
    std::string p = std::to_string(target);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("perf", "perf", "record", "-q", "-F", "999", "--call-graph", "dwarf,16384", "-p", p.c_str(), "-o",
             file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(300ms);  // perf attaches
  }
  ~PerfRecord() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int st;
    waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The agent in a temporary directory, talking to `backup`.
struct AgentProcess {
  e2e::TempDir dir;
  std::unique_ptr<e2e::Child> child;

  explicit AgentProcess(const testsupport::BackupServer& backup) {
    dir.Write("local.config", std::string("apiKey=") + kApiKey + "\nmothership=" + backup.Address() + "\nhttps=false\n");
    child = std::make_unique<e2e::Child>(std::vector<std::string>{gAgent}, dir.path());
  }
  pid_t pid() const { return child->pid(); }

  // Waits until `n` tails have logged their start and the tails' start
  // checks have had time to pass.
  bool WaitForTails(int n) {
    auto deadline = Clock::now() + 60s;
    while (Count(child->Stderr(), "New tail. RsId:") < n) {
      if (Clock::now() > deadline || !child->Running()) {
        Fail("the agent did not start " + std::to_string(n) + " tails:\n" + child->Stdout() +
             child->Stderr().substr(0, 3000));
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Lines of warn level and above, or that report a tail's end.
  std::string Troubles() const {
    std::string out;
    std::string text = child->Stderr();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.find(".warn]") != std::string::npos || line.find(".error]") != std::string::npos ||
          line.find(".critical]") != std::string::npos || line.find("Tail is shutting down") != std::string::npos)
        out += line + "\n";
      at = end + 1;
    }
    return out;
  }
};

struct CpuWindow {
  pid_t pid;
  double stat0, sched0;
  std::vector<benchproc::ThreadCpu> threads0;
  Clock::time_point t0;

  explicit CpuWindow(pid_t p)
      : pid(p), stat0(benchproc::ProcCpuSeconds(p)), threads0(benchproc::ThreadsCpu(p)), t0(Clock::now()) {
    sched0 = benchproc::SumSeconds(threads0);
  }
  struct Result {
    double secs, statCpu, schedCpu;
    std::vector<benchproc::ThreadCpu> perThread;  // CPU in the window, busiest first
    size_t threads;
  };
  Result End() const {
    Result r;
    auto threads1 = benchproc::ThreadsCpu(pid);
    r.statCpu = benchproc::ProcCpuSeconds(pid) - stat0;
    r.secs = Seconds(Clock::now() - t0);
    r.schedCpu = benchproc::SumSeconds(threads1) - sched0;
    r.threads = threads1.size();
    std::map<int, benchproc::ThreadCpu> before;
    for (const auto& t : threads0) before[t.tid] = t;
    for (auto t : threads1) {
      if (auto it = before.find(t.tid); it != before.end()) {
        t.seconds -= it->second.seconds;
        t.switches -= it->second.switches;
      }
      r.perThread.push_back(t);
    }
    std::sort(r.perThread.begin(), r.perThread.end(),
              [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
    return r;
  }
};

void PrintMemory(pid_t pid, const char* indent) {
  std::printf("%sVmRSS %.1f MiB, VmHWM %.1f MiB, threads %zu\n", indent,
              MiB(benchproc::ProcStatusBytes(pid, "VmRSS")), MiB(benchproc::ProcStatusBytes(pid, "VmHWM")),
              benchproc::ThreadsCpu(pid).size());
}

// The busiest threads; tids are given in creation order, which for a tail
// is: cursor thread, the compressor's worker (when it has one), the
// slicer's batching thread, its upload thread, the token thread.
void PrintThreads(const CpuWindow::Result& r, size_t n) {
  std::printf("    busiest threads (tid: %% of one core, sleeps/s):");
  for (size_t i = 0; i < std::min(n, r.perThread.size()); ++i) {
    std::printf("%s%d: %.1f%% %.0f/s", i ? ", " : " ", r.perThread[i].tid, 100.0 * r.perThread[i].seconds / r.secs,
                double(r.perThread[i].switches) / r.secs);
  }
  std::printf("\n");
}

// ---- idle ----

void Idle() {
  std::printf("== idle: %d tails with nothing to read, %d s\n", gIdleTails, gIdleSeconds);
  Source src;
  if (!src.Start()) return;
  testsupport::BackupServer backup;
  if (!backup.Start().empty()) return Fail("backup server");
  backup.SetConf(kApiKey, ConfOf(gIdleTails, src.db->Address(0), src.start));
  AgentProcess agent(backup);
  if (!agent.WaitForTails(gIdleTails)) return;
  std::this_thread::sleep_for(3s);  // start checks, first awaits
  PrintMemory(agent.pid(), "  at the window's start: ");
  const auto getMores0 = src.db->CommandCount("getMore");
  const auto req0 = backup.GetSummary().Requests;
  CpuWindow w(agent.pid());
  {
    PerfRecord perf(agent.pid(), "idle");
    std::this_thread::sleep_for(std::chrono::seconds(gIdleSeconds));
  }
  auto r = w.End();
  const auto getMores = src.db->CommandCount("getMore") - getMores0;
  const auto requests = backup.GetSummary().Requests - req0;
  std::printf("  CPU over %.1f s: %.3f s (stat) = %.3f%% of one core; threads' on-CPU sum %.3f s = %.3f%%  (goal < 1%%)\n",
              r.secs, r.statCpu, 100.0 * r.statCpu / r.secs, r.schedCpu, 100.0 * r.schedCpu / r.secs);
  PrintMemory(agent.pid(), "  at the window's end:   ");
  std::printf("  in the window: %lld getMore commands (%.1f/s), %zu requests to the backup server; %zu threads\n",
              static_cast<long long>(getMores), double(getMores) / r.secs, requests, r.threads);
  PrintThreads(r, 5);
  if (Count(agent.child->Stderr(), "New tail. RsId:") != gIdleTails) Fail("a tail was restarted");
  std::string troubles = agent.Troubles();
  if (!troubles.empty()) Fail("the agent reported trouble:\n" + troubles.substr(0, 3000));
}

// ---- slow backup server: memory ----

void Slow() {
  std::printf("== slow: one tail, %lld entries arriving at once, every slice upload delayed %d ms, %d s\n",
              static_cast<long long>(gSlowDocs), gSlowDelayMs, gSlowSeconds);
  Source src;
  if (!src.Start()) return;
  testsupport::BackupServer backup({.Port = 0, .CertFile = "", .KeyFile = "", .KeepSliceDocs = false,
                                    .RecordRequests = false});
  if (!backup.Start().empty()) return Fail("backup server");
  backup.AddFault(testsupport::Fault::Delayed("/backup/oplog/v2/slice/", std::chrono::milliseconds(gSlowDelayMs)));
  backup.SetConf(kApiKey, ConfOf(1, src.db->Address(0), src.start));
  AgentProcess agent(backup);
  if (!agent.WaitForTails(1)) return;
  std::this_thread::sleep_for(2s);
  const pid_t pid = agent.pid();
  const int64_t base = benchproc::ProcStatusBytes(pid, "VmRSS");
  const int64_t hwm0 = benchproc::ProcStatusBytes(pid, "VmHWM");
  std::printf("  idle tail: VmRSS %.1f MiB, VmHWM %.1f MiB\n", MiB(base), MiB(hwm0));

  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{base};
  struct Sample {
    double at;
    int64_t rss;
    size_t slices;
  };
  std::vector<Sample> samples;  // once a second
  auto t0 = Clock::now();
  std::thread sampler([&] {
    double nextReport = 1.0;
    while (!done.load()) {
      int64_t rss = benchproc::ProcStatusBytes(pid, "VmRSS");
      if (rss > peak.load()) peak.store(rss);
      double at = Seconds(Clock::now() - t0);
      if (at >= nextReport) {
        samples.push_back({at, rss, backup.GetSummary().OplogSlices});
        nextReport += 1.0;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  benchoplog::MixedEntries gen;
  int64_t bytes = 0;
  {
    PerfRecord perf(pid, "slow");
    bytes = benchoplog::AppendMixed(*src.db, gen, gSlowDocs);
    double written = Seconds(Clock::now() - t0);
    std::this_thread::sleep_until(t0 + std::chrono::seconds(gSlowSeconds));
    done = true;
    sampler.join();
    std::printf("  entries written in %.1f s (%.1f MB)\n", written, double(bytes) / 1e6);
  }
  const int64_t hwm = benchproc::ProcStatusBytes(pid, "VmHWM");
  auto sum = backup.GetSummary();
  std::printf("  once a second, VmRSS MiB (slices uploaded so far):");
  for (const auto& s : samples) std::printf(" %.0f (%zu)", MiB(s.rss), s.slices);
  std::printf("\n");
  const double maxDoc = double(bytes) / double(gSlowDocs);
  const double avgCompressed = sum.OplogSlices ? double(sum.CompressedBytes) / double(sum.OplogSlices) : 0.0;
  std::printf("  uploaded in the window: %zu slices, %zu entries; compressed slice %.2f MiB on average (%.2f:1)\n",
              sum.OplogSlices, sum.Entries, MiB(int64_t(avgCompressed)),
              sum.CompressedBytes ? double(sum.UncompressedBytes) / double(sum.CompressedBytes) : 0.0);
  std::printf("  peak growth: sampled VmRSS %.1f MiB, VmHWM %.1f MiB (over the idle tail's VmRSS)\n",
              MiB(peak.load() - base), MiB(hwm - base));
  // The slicer's bound per tail: 100 waiting documents, one open slice (at
  // most 15 MiB of documents, plus its compressed copy at the cut), 10
  // queued compressed slices and one being uploaded.
  const double open = 15728640;
  const double boundSeen = 100 * maxDoc + open + 12 * avgCompressed;
  const double boundWorst = 100 * maxDoc + open + 12 * double(snappy::MaxCompressedLength(15728640));
  std::printf("  slicer bound with these slices: 100 x %.0f B + 15 MiB + 12 x %.2f MiB = %.1f MiB\n", maxDoc,
              MiB(int64_t(avgCompressed)), MiB(int64_t(boundSeen)));
  std::printf("  slicer bound for incompressible 15 MiB slices: %.1f MiB\n", MiB(int64_t(boundWorst)));
  std::printf("  (outside the slicer: the driver's reply batch, up to 16 MiB, and the allocator's free lists)\n");
  // The goal: growth within the slicer's bound plus one driver reply.
  const double reply = double(gMaxBatchBytes > 0 ? gMaxBatchBytes : 16 << 20);
  const double growth = double(std::max(peak.load(), hwm) - base);
  std::printf("memory growth under a slow server: %.1f MiB, bound %.1f MiB (slicer %.1f + one %.0f MiB driver reply): "
              "%s\n",
              MiB(int64_t(growth)), MiB(int64_t(boundSeen + reply)), MiB(int64_t(boundSeen)), MiB(int64_t(reply)),
              growth <= boundSeen + reply ? "within" : "OVER");
  if (sum.RejectedSlices) Fail("rejected slices");
  if (sum.OplogSlices == 0) Fail("no slice arrived");
  std::string troubles = agent.Troubles();
  if (!troubles.empty()) Fail("the agent reported trouble:\n" + troubles.substr(0, 3000));
}

// ---- burst: CPU per entry at full speed ----

double gBurstCpuPerEntry = 0;  // agent CPU seconds per entry

void Burst() {
  std::printf("== burst: one tail, %lld entries waiting\n", static_cast<long long>(gBurstDocs));
  Source src;
  if (!src.Start()) return;
  benchoplog::MixedEntries gen;
  const int64_t bytes = benchoplog::AppendMixed(*src.db, gen, gBurstDocs);
  benchoplog::AppendMixed(*src.db, gen, (int64_t(21) << 20) / 2 / (bytes / gBurstDocs) + 1);
  testsupport::BackupServer backup({.Port = 0, .CertFile = "", .KeyFile = "", .KeepSliceDocs = false,
                                    .RecordRequests = false});
  if (!backup.Start().empty()) return Fail("backup server");
  backup.SetConf(kApiKey, ConfOf(1, src.db->Address(0), src.start));
  auto t0 = Clock::now();
  AgentProcess agent(backup);
  const pid_t pid = agent.pid();
  double cpu = 0, secs = 0;
  {
    PerfRecord perf(pid, "burst");
    while (backup.GetSummary().Entries < size_t(gBurstDocs)) {
      if (Clock::now() - t0 > 300s || !agent.child->Running()) return Fail("the entries never all arrived");
      std::this_thread::sleep_for(1ms);
    }
    secs = Seconds(Clock::now() - t0);
    cpu = benchproc::ProcCpuSeconds(pid);
  }
  gBurstCpuPerEntry = cpu / double(gBurstDocs);
  std::printf("  all arrived %.3f s after the agent started: %.0f entries/s, %.1f MB/s\n", secs,
              double(gBurstDocs) / secs, double(bytes) / 1e6 / secs);
  std::printf("  agent CPU %.2f s (start-up included): %.2f us per entry\n", cpu, gBurstCpuPerEntry * 1e6);
  PrintMemory(pid, "  ");
}

// ---- busy source: CPU ----

void Busy(int64_t rate) {
  std::printf("== busy: one tail, a writer at %lld entries/s for %d s\n", static_cast<long long>(rate), gBusySeconds);
  Source src;
  if (!src.Start()) return;
  testsupport::BackupServer backup({.Port = 0, .CertFile = "", .KeyFile = "", .KeepSliceDocs = false,
                                    .RecordRequests = false});
  if (!backup.Start().empty()) return Fail("backup server");
  backup.SetConf(kApiKey, ConfOf(1, src.db->Address(0), src.start));
  AgentProcess agent(backup);
  if (!agent.WaitForTails(1)) return;
  std::this_thread::sleep_for(2s);
  const pid_t pid = agent.pid();

  // The writer: every millisecond, the entries due by then.
  benchoplog::MixedEntries gen;
  std::atomic<int64_t> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto start = Clock::now();
    auto tick = start;
    while (!stop.load()) {
      tick += 1ms;
      std::this_thread::sleep_until(tick);
      const int64_t due = int64_t(Seconds(Clock::now() - start) * double(rate));
      if (due > written.load()) {
        benchoplog::AppendMixed(*src.db, gen, due - written.load());
        written.store(due);
      }
    }
  });
  std::this_thread::sleep_for(1s);  // the tail reaches its steady pace
  const size_t entries0 = backup.GetSummary().Entries;
  const int64_t written0 = written.load();
  const int64_t getMores0 = src.db->CommandCount("getMore");
  CpuWindow w(pid);
  {
    PerfRecord perf(pid, "busy" + std::to_string(rate));
    std::this_thread::sleep_for(std::chrono::seconds(gBusySeconds));
  }
  auto r = w.End();
  const int64_t inWindow = written.load() - written0;
  const int64_t getMores = src.db->CommandCount("getMore") - getMores0;
  stop = true;
  writer.join();
  const size_t arrived = backup.GetSummary().Entries - entries0;
  const double pct = 100.0 * r.statCpu / r.secs;
  std::printf("  written in the window: %lld (%.0f/s); arrived at the server: %zu (slices are cut at 10 MiB)\n",
              static_cast<long long>(inWindow), double(inWindow) / r.secs, arrived);
  std::printf("  agent CPU over %.1f s: %.3f s (stat) = %.1f%% of one core; threads' on-CPU sum %.3f s = %.1f%%\n",
              r.secs, r.statCpu, pct, r.schedCpu, 100.0 * r.schedCpu / r.secs);
  std::printf("  CPU per entry written: %.2f us", r.statCpu * 1e6 / double(std::max<int64_t>(inWindow, 1)));
  if (gBurstCpuPerEntry > 0) {
    const double expected = 100.0 * gBurstCpuPerEntry * double(inWindow) / r.secs;
    std::printf("; at the burst's %.2f us per entry this rate would cost %.1f%% (measured / expected: %.1fx)",
                gBurstCpuPerEntry * 1e6, expected, expected > 0 ? pct / expected : 0.0);
  }
  std::printf("\n");
  std::printf("  the tail's reads: %lld getMore commands (%.0f/s, %.1f entries each)\n",
              static_cast<long long>(getMores), double(getMores) / r.secs,
              getMores ? double(inWindow) / double(getMores) : 0.0);
  PrintThreads(r, 5);
  PrintMemory(pid, "  ");
  std::string troubles = agent.Troubles();
  if (!troubles.empty()) Fail("the agent reported trouble:\n" + troubles.substr(0, 3000));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto val = [&](const char* flag) { return benchflags::FlagValue(argv[i], flag); };
    if (auto v = val("--agent=")) {
      gAgent = v;
    } else if (auto v = val("--only=")) {
      gOnly = v;
    } else if (auto v = val("--perf=")) {
      gPerf = v;
    } else if (auto v = val("--idle_seconds=")) {
      gIdleSeconds = std::stoi(v);
    } else if (auto v = val("--idle_tails=")) {
      gIdleTails = std::stoi(v);
    } else if (auto v = val("--slow_seconds=")) {
      gSlowSeconds = std::stoi(v);
    } else if (auto v = val("--slow_delay_ms=")) {
      gSlowDelayMs = std::stoi(v);
    } else if (auto v = val("--slow_docs=")) {
      gSlowDocs = std::stoll(v);
    } else if (auto v = val("--burst_docs=")) {
      gBurstDocs = std::stoll(v);
    } else if (auto v = val("--busy_seconds=")) {
      gBusySeconds = std::stoi(v);
    } else if (auto v = val("--max_batch_bytes=")) {
      gMaxBatchBytes = std::stoll(v);
    } else if (auto v = val("--busy_rates=")) {
      gBusyRates.clear();
      std::string list = v;
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        gBusyRates.push_back(std::stoll(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: bench_agent [--only=idle|slow|burst|busy] [--agent=PATH] [--idle_seconds=S] "
                   "[--idle_tails=N] [--slow_seconds=S] [--slow_delay_ms=MS] [--slow_docs=N] [--burst_docs=N] "
                   "[--busy_seconds=S] [--busy_rates=R1,R2] [--max_batch_bytes=N] [--perf=PREFIX]\n");
      return 2;
    }
  }
  if (gAgent.empty()) gAgent = benchflags::AgentInBuildTree();
  if (!std::filesystem::exists(gAgent)) {
    std::fprintf(stderr, "no agent binary at %s (--agent=PATH)\n", gAgent.c_str());
    return 1;
  }
  std::printf("agent binary: %s\n", gAgent.c_str());
  auto want = [](const char* s) { return gOnly.empty() || gOnly == s; };
  if (want("idle")) Idle();
  if (want("slow")) Slow();
  if (want("burst") || want("busy")) Burst();
  if (want("busy"))
    for (int64_t rate : gBusyRates) Busy(rate);
  return gFailed ? 1 : 0;
}
