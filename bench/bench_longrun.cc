// The real `agent` binary for half an hour or more, several set-ups side by
// side: does its resident memory level off?
//
//   bench_longrun [--minutes=M] [--period=P] [--rate=R] [--burst=N]
//                 [--sync_docs=N] [--fetch_ids=N] [--slow_delay_ms=MS]
//                 [--sample_ms=MS] [--agent=PATH] [--logs=DIR]
//                 [--candidates=NAME,NAME,...] [--candidate=LABEL:ITEM:ITEM...]
//
// Every candidate is the agent started through `env` with settings of its
// own (an allocator preloaded, a malloc tunable), in a temporary directory
// of its own, against a test Vexno server (one member) and a test backup
// server of its own, all in this process on loopback. The candidates run at
// the same time, so that they see the same machine; each gets the same
// script, timed from its own start:
//   always     a writer appends R (2,000) entries/s of ~300 bytes; 20 s after
//              a new tail has started, its next oplog slice upload is
//              answered "ERROR", so the tail ends and the next cycle starts
//              a new one: a tail restarted every minute;
//   0.2 P      the configuration asks for an initial sync of a collection
//              of N (200,000) documents, until its end is reported (at
//              most for 0.15 P), then for the tail alone again;
//   0.4 P      the same for a missing-document fetch of N (20,000) ids of
//              that collection;
//   0.6-0.8 P  a slow backup server: every oplog slice upload delayed MS
//              (1,000) ms, and a burst of N (300,000) entries at its start.
// P (10) minutes is the script's period; the run stops after M (30)
// minutes. Every MS (5,000) ms each agent's VmRSS is read; every minute a
// row gives each candidate's largest VmRSS in that minute. The summary
// gives per candidate: the slope of VmRSS over the second half (least
// squares over the samples), the largest and smallest VmRSS of each period,
// VmHWM, the agent's CPU time, and its tails, syncs and fetches.
//
// Candidates: --candidates picks built-in ones by name (default: agent):
//   agent     the binary as built, no setting
//   arena1/2/4  MALLOC_ARENA_MAX=1, 2, 4
//   mmap128k, mmap1m  MALLOC_MMAP_THRESHOLD_=131072, 1048576 (a fixed
//             mapping threshold)
//   arena2mmap1m  both MALLOC_ARENA_MAX=2 and the 1 MiB threshold
//   jemalloc, tcmalloc, mimalloc  the distribution's library, preloaded
// The MALLOC_ settings tune the C library's allocator: they change nothing
// in an agent that links another one, as the build's does (tcmalloc); to
// compare them, give --agent=PATH a binary built with the C library's
// allocator.
// --logs=DIR keeps each agent's output in DIR/<candidate>.log.
// --candidate=LABEL:ITEM:ITEM adds one: each ITEM is VAR=VALUE for the
// environment, or agent=PATH for another binary (old against new).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

constexpr const char* kApiKey = "bench-longrun-key-0123456789";
constexpr const char* kOplogSlice = "/backup/oplog/v2/slice/";

double gMinutes = 30;
double gPeriod = 10;
int64_t gRate = 2000;
int64_t gBurst = 300000;
int64_t gSyncDocs = 200000;
int64_t gFetchIds = 20000;
int gSlowDelayMs = 1000;
int gSampleMs = 5000;
std::string gAgent;
std::string gLogs;  // a directory for each agent's standard error, when set

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Candidate {
  std::string label;
  std::vector<std::string> env;  // VAR=VALUE
  std::string agent;             // empty: gAgent
};

std::vector<Candidate> BuiltIns() {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/";
  return {
      {"agent", {}, ""},
      {"arena1", {"MALLOC_ARENA_MAX=1"}, ""},
      {"arena2", {"MALLOC_ARENA_MAX=2"}, ""},
      {"arena4", {"MALLOC_ARENA_MAX=4"}, ""},
      {"mmap128k", {"MALLOC_MMAP_THRESHOLD_=131072"}, ""},
      {"mmap1m", {"MALLOC_MMAP_THRESHOLD_=1048576"}, ""},
      {"arena2mmap1m", {"MALLOC_ARENA_MAX=2", "MALLOC_MMAP_THRESHOLD_=1048576"}, ""},
      {"jemalloc", {"LD_PRELOAD=" + lib + "libjemalloc.so.2"}, ""},
      {"tcmalloc", {"LD_PRELOAD=" + lib + "libtcmalloc_minimal.so.4"}, ""},
      {"mimalloc", {"LD_PRELOAD=" + lib + "libmimalloc.so.2"}, ""},
  };
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= s.size();) {
    size_t end = s.find(sep, at);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

vexno_test::Bson SyncDoc(int64_t i) {
  std::string pad(200, char('a' + i % 26));
  for (size_t k = 0; k < pad.size(); k += 7) pad[k] = char('a' + (i * 31 + int64_t(k)) % 26);
  return *vexno_test::FromJson(R"({"_id": {"$numberLong": ")" + std::to_string(i) + R"("}, "user": "user)" +
                               std::to_string(i % 9973) + R"(", "pad": ")" + pad + "\"}");
}

struct Sample {
  double at;  // seconds since the agent started
  int64_t rss;
};

// One candidate's agent with its own servers, driven by its own script.
class Run {
 public:
  explicit Run(Candidate c) : c_(std::move(c)) {}

  // Sets up the servers and starts the agent; false with `error` set.
  bool Start() {
    vexno_test::Options o;
    o.members = 1;
    o.stamp_zero_timestamps = true;
    o.oplog_max_bytes = int64_t(384) << 20;  // keeps this process's memory bounded
    auto s = vexno_test::Server::Start(o);
    if (!s) return fail("test server: " + s.error());
    db_ = std::move(*s);
    for (int64_t i = 0; i < gSyncDocs; ++i)
      if (!db_->Insert("bench", "docs", SyncDoc(i))) return fail("insert");
    auto ts = db_->AppendOplogEntry(std::nullopt, 4096).first;
    start_ = {ts.t, ts.i, 4096};
    testsupport::BackupServer::Options bo;
    bo.KeepSliceDocs = false;
    bo.RecordRequests = false;
    backup_ = std::make_unique<testsupport::BackupServer>(bo);
    if (auto err = backup_->Start(); !err.empty()) return fail("backup server: " + err);
    setConf(0);
    for (int64_t i = 0; i < gFetchIds; ++i)
      fetchIds_.push_back(vexno::Value::Int64(i * (gSyncDocs / std::max<int64_t>(gFetchIds, 1))));
    dir_.Write("local.config",
               std::string("apiKey=") + kApiKey + "\nmothership=" + backup_->Address() + "\nhttps=false\n");
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& e : c_.env) argv.push_back(e);
    argv.push_back(c_.agent.empty() ? gAgent : c_.agent);
    agent_ = std::make_unique<e2e::Child>(argv, dir_.path());
    t0_ = Clock::now();
    writer_ = std::thread([this] { write(); });
    script_ = std::thread([this] { script(); });
    return true;
  }

  // Reads VmRSS; false once the agent has ended.
  bool SampleNow() {
    const int64_t rss = benchproc::ProcStatusBytes(agent_->pid(), "VmRSS");
    if (rss < 0 || !agent_->Running()) {
      if (error_.empty()) error_ = "the agent ended:\n" + agent_->Stderr().substr(0, 3000);
      return false;
    }
    std::lock_guard lk(mu_);
    samples_.push_back({Seconds(Clock::now() - t0_), rss});
    return true;
  }

  // Stops the script, the writer and the agent; takes the last figures.
  void Stop() {
    stop_ = true;
    if (script_.joinable()) script_.join();
    if (writer_.joinable()) writer_.join();
    if (!agent_) return;
    hwm_ = benchproc::ProcStatusBytes(agent_->pid(), "VmHWM");
    cpu_ = benchproc::ProcCpuSeconds(agent_->pid());
    const std::string err = agent_->Stderr();
    tails_ = Count(err, "New tail. RsId:");
    syncs_ = Count(err, "Finished sync.");
    troubles_ = Count(err, ".critical]");
    agent_->Stop(SIGKILL);
    if (!gLogs.empty()) {
      std::filesystem::create_directories(gLogs);
      std::ofstream(gLogs + "/" + c_.label + ".log") << agent_->Stdout() << err;
    }
    summary_ = backup_->GetSummary();
    fetchesEnded_ = countFetchesEnded();
  }

  const Candidate& candidate() const { return c_; }
  const std::string& error() const { return error_; }
  std::vector<Sample> samples() const {
    std::lock_guard lk(mu_);
    return samples_;
  }
  int64_t hwm() const { return hwm_; }
  double cpu() const { return cpu_; }
  int tails() const { return tails_; }
  int syncs() const { return syncs_; }
  int criticals() const { return troubles_; }
  size_t fetchesEnded() const { return fetchesEnded_; }
  const testsupport::Summary& summary() const { return summary_; }
  int injectedRejects() const { return rejects_; }

 private:
  bool fail(const std::string& what) {
    error_ = what;
    return false;
  }

  static testsupport::Fault reject() {
    return testsupport::Fault::StatusNotOk(kOplogSlice, "ERROR", "longrun: slice refused", 1);
  }

  // required: 0 tails, 2 asks for an initial sync, 3 for a fetch after
  // the sync `syncId`.
  void setConf(int required, const std::string& syncId = "") {
    auto doc = testsupport::BackupServer::ReplicaSetConf("rs0", {db_->Address(0)}, required, start_);
    if (required == 3) doc["replicaSets"]["rs0"]["sync"]["syncId"] = syncId;
    backup_->SetConf(kApiKey, doc);
  }

  // The steady writer, plus the slow window's burst.
  void write() {
    benchoplog::MixedEntries gen;
    int64_t written = 0;
    auto tick = Clock::now();
    while (!stop_) {
      tick += 10ms;
      std::this_thread::sleep_until(tick);
      if (burstDue_.exchange(false)) benchoplog::AppendMixed(*db_, gen, gBurst);
      const int64_t due = int64_t(Seconds(Clock::now() - t0_) * double(gRate));
      // After a burst the steady pace goes on from now rather than catching up.
      if (due - written > gRate) written = due - gRate / 100;
      if (due > written) {
        benchoplog::AppendMixed(*db_, gen, due - written);
        written = due;
      }
    }
  }

  // The period's script, once a second.
  void script() {
    const double period = gPeriod * 60;
    int periodSeen = -1;
    bool syncAsked = false, fetchAsked = false, slow = false;
    size_t endedBefore = 0;
    double askedUntil = 0;
    int tailsSeen = 0, tailsRejected = 0;
    double tailStarted = 0;
    for (; !stop_; std::this_thread::sleep_for(1s)) {
      const double at = Seconds(Clock::now() - t0_);
      const int p = int(at / period);
      const double phase = at / period - p;
      if (p != periodSeen) {
        periodSeen = p;
        syncAsked = fetchAsked = false;
      }
      // One refused upload per tail started, 20 s after its start (which
      // leaves it the time to catch up): the tail ends at its next upload
      // and the next cycle starts the next one.
      const int tails = Count(agent_->Stderr(), "New tail. RsId:");
      if (tails > tailsSeen) {
        tailsSeen = tails;
        tailStarted = at;
      }
      if (tailsSeen > tailsRejected && at >= tailStarted + 20 && !slow) {
        tailsRejected = tailsSeen;
        backup_->AddFault(reject());
        ++rejects_;
      }
      // A sync, then a fetch after it: each asked for until its end is
      // reported (or for 0.15 P at most), since a configuration that
      // stops asking stops the task.
      if (!syncAsked && phase >= 0.2) {
        syncAsked = true;
        asking_ = 2;
        askedUntil = phase + 0.15;
        endedBefore = countSyncsEnded();
        setConf(2);
      }
      if (!fetchAsked && phase >= 0.4) {
        fetchAsked = true;
        if (auto syncs = backup_->Syncs(); !syncs.empty()) {
          vexno::DocumentBuilder list;
          list.Append("bench.docs", vexno::Value::ArrayOf(fetchIds_));
          backup_->SetMissingDocs(syncs.back().SyncId, list.Build());
          asking_ = 3;
          askedUntil = phase + 0.15;
          endedBefore = countFetchesEnded();
          setConf(3, syncs.back().SyncId);
        }
      }
      if (asking_ != 0 &&
          ((asking_ == 2 ? countSyncsEnded() : countFetchesEnded()) > endedBefore || phase >= askedUntil)) {
        asking_ = 0;
        setConf(0);
      }
      if (!slow && phase >= 0.6 && phase < 0.8) {
        slow = true;
        backup_->ClearFaults();
        backup_->AddFault(testsupport::Fault::Delayed(kOplogSlice, std::chrono::milliseconds(gSlowDelayMs)));
        burstDue_ = true;
      }
      if (slow && phase >= 0.8) {
        slow = false;
        backup_->ClearFaults();
        tailsRejected = 0;  // the refusal cleared with the delay, if any, is made again
      }
    }
  }

  size_t countFetchesEnded() const {
    size_t n = 0;
    for (const auto& f : backup_->Fetches()) n += f.End.has_value();
    return n;
  }
  size_t countSyncsEnded() const {
    size_t n = 0;
    for (const auto& f : backup_->Syncs()) n += f.End.has_value();
    return n;
  }

  Candidate c_;
  std::unique_ptr<vexno_test::Server> db_;
  std::unique_ptr<testsupport::BackupServer> backup_;
  testsupport::Position start_;
  e2e::TempDir dir_;
  std::unique_ptr<e2e::Child> agent_;
  Clock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> burstDue_{false};
  int asking_ = 0;  // the script thread's: the "required" value asked for, until its task ends
  std::vector<vexno::Value> fetchIds_;
  int rejects_ = 0;  // the script thread's; read after Stop
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
  std::string error_;
  int64_t hwm_ = 0;
  double cpu_ = 0;
  int tails_ = 0, syncs_ = 0, troubles_ = 0;
  size_t fetchesEnded_ = 0;
  testsupport::Summary summary_;
  std::thread writer_, script_;
};

// Least-squares slope of VmRSS over the samples at or after `from` s, in
// MiB per hour.
double SlopeMiBPerHour(const std::vector<Sample>& s, double from) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& x : s) {
    if (x.at < from) continue;
    const double h = x.at / 3600, y = MiB(x.rss);
    n += 1, sx += h, sy += y, sxx += h * h, sxy += h * y;
  }
  const double d = n * sxx - sx * sx;
  return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Candidate> chosen;
  std::vector<Candidate> extra;
  std::string names;
  for (int i = 1; i < argc; ++i) {
    auto val = [&](const char* flag) { return benchflags::FlagValue(argv[i], flag); };
    if (auto v = val("--minutes=")) {
      gMinutes = std::stod(v);
    } else if (auto v = val("--period=")) {
      gPeriod = std::stod(v);
    } else if (auto v = val("--rate=")) {
      gRate = std::stoll(v);
    } else if (auto v = val("--burst=")) {
      gBurst = std::stoll(v);
    } else if (auto v = val("--sync_docs=")) {
      gSyncDocs = std::stoll(v);
    } else if (auto v = val("--fetch_ids=")) {
      gFetchIds = std::stoll(v);
    } else if (auto v = val("--slow_delay_ms=")) {
      gSlowDelayMs = std::stoi(v);
    } else if (auto v = val("--sample_ms=")) {
      gSampleMs = std::stoi(v);
    } else if (auto v = val("--agent=")) {
      gAgent = v;
    } else if (auto v = val("--logs=")) {
      gLogs = v;
    } else if (auto v = val("--candidates=")) {
      names = v;
    } else if (auto v = val("--candidate=")) {
      auto items = Split(v, ':');
      Candidate c{items[0], {}, ""};
      for (size_t k = 1; k < items.size(); ++k) {
        if (items[k].rfind("agent=", 0) == 0) {
          c.agent = items[k].substr(6);
        } else {
          c.env.push_back(items[k]);
        }
      }
      extra.push_back(c);
    } else {
      std::fprintf(stderr,
                   "usage: bench_longrun [--minutes=M] [--period=P] [--rate=R] [--burst=N] [--sync_docs=N] "
                   "[--fetch_ids=N] [--slow_delay_ms=MS] [--sample_ms=MS] [--agent=PATH] [--logs=DIR] "
                   "[--candidates=NAME,...] [--candidate=LABEL:VAR=VALUE:agent=PATH...]\n");
      return 2;
    }
  }
  if (gAgent.empty()) gAgent = benchflags::AgentInBuildTree();
  for (const auto& c : BuiltIns()) {
    const bool named = std::ranges::count(Split(names, ','), c.label) > 0;
    if (names.empty() ? extra.empty() && c.label == "agent" : named) chosen.push_back(c);
  }
  chosen.insert(chosen.end(), extra.begin(), extra.end());
  if (chosen.empty()) {
    std::fprintf(stderr, "no candidate chosen\n");
    return 2;
  }
  for (const auto& c : chosen) {
    const std::string& bin = c.agent.empty() ? gAgent : c.agent;
    if (!std::filesystem::exists(bin)) {
      std::fprintf(stderr, "no agent binary at %s\n", bin.c_str());
      return 1;
    }
    for (const auto& e : c.env) {
      if (e.rfind("LD_PRELOAD=", 0) == 0 && !std::filesystem::exists(e.substr(11))) {
        std::fprintf(stderr, "%s: no library %s\n", c.label.c_str(), e.substr(11).c_str());
        return 1;
      }
    }
  }

  std::printf("agent binary: %s\n", gAgent.c_str());
  std::printf(
      "%.1f minutes, period %.1f min: %lld entries/s, a tail restarted each cycle, a sync of %lld documents "
      "at 0.2, a fetch of %lld ids at 0.4, uploads delayed %d ms and a burst of %lld entries at 0.6-0.8\n",
      gMinutes, gPeriod, static_cast<long long>(gRate), static_cast<long long>(gSyncDocs),
      static_cast<long long>(gFetchIds), gSlowDelayMs, static_cast<long long>(gBurst));
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : chosen) {
    std::printf("  %-10s", c.label.c_str());
    for (const auto& e : c.env) std::printf(" %s", e.c_str());
    if (!c.agent.empty()) std::printf(" agent=%s", c.agent.c_str());
    std::printf("\n");
  }
  // Each candidate's servers are filled and its agent started on a thread
  // of its own, so that the agents start close together.
  for (const auto& c : chosen) runs.push_back(std::make_unique<Run>(c));
  std::vector<std::thread> starters;
  std::atomic<bool> startFailed{false};
  for (auto& r : runs)
    starters.emplace_back([&r, &startFailed] {
      if (!r->Start()) startFailed = true;
    });
  for (auto& t : starters) t.join();
  bool failed = startFailed.load();

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gMinutes * 60));
  std::printf("\nlargest VmRSS in each minute, MiB; the machine's load average (1 min)\n%6s", "min");
  for (const auto& r : runs) std::printf(" %12s", r->candidate().label.c_str());
  std::printf("   load\n");
  std::fflush(stdout);
  std::vector<int64_t> minuteMax(runs.size(), 0);
  int minute = 0;
  for (auto next = t0; !failed && next < end;) {
    next += std::chrono::milliseconds(gSampleMs);
    std::this_thread::sleep_until(std::min(next, end));
    for (size_t k = 0; k < runs.size(); ++k) {
      if (!runs[k]->SampleNow()) failed = true;
      auto s = runs[k]->samples();
      if (!s.empty()) minuteMax[k] = std::max(minuteMax[k], s.back().rss);
    }
    if (Seconds(Clock::now() - t0) >= (minute + 1) * 60.0 || Clock::now() >= end || failed) {
      ++minute;
      std::printf("%6d", minute);
      for (auto& m : minuteMax) {
        std::printf(" %12.1f", MiB(m));
        m = 0;
      }
      double load = 0;
      std::ifstream("/proc/loadavg") >> load;
      std::printf(" %6.1f\n", load);
      std::fflush(stdout);
    }
  }
  for (auto& r : runs) r->Stop();

  const double total = gMinutes * 60;
  const int periods = std::max(1, int(std::ceil(gMinutes / gPeriod)));
  std::printf("\nper candidate (VmRSS in MiB; slope over the second half, minutes %.1f-%.1f)\n", gMinutes / 2,
              gMinutes);
  std::printf("%-12s %10s %8s %8s %8s  %-*s %8s %6s %6s %7s %7s %6s\n", "candidate", "slope/h", "2nd-half", "peak",
              "VmHWM", periods * 12, "period max/min", "CPU s", "tails", "syncs", "fetches", "refused", "crit");
  for (const auto& r : runs) {
    const auto s = r->samples();
    const double slope = SlopeMiBPerHour(s, total / 2);
    int64_t peak = 0;
    std::vector<int64_t> pmax(periods, 0), pmin(periods, INT64_MAX);
    for (const auto& x : s) {
      peak = std::max(peak, x.rss);
      const int p = std::min(periods - 1, int(x.at / (gPeriod * 60)));
      pmax[p] = std::max(pmax[p], x.rss);
      pmin[p] = std::min(pmin[p], x.rss);
    }
    std::string per;
    for (int p = 0; p < periods; ++p) {
      char b[32];
      std::snprintf(b, sizeof b, "%4.0f/%-4.0f ", MiB(pmax[p]), pmin[p] == INT64_MAX ? 0.0 : MiB(pmin[p]));
      per += b;
    }
    std::printf("%-12s %+10.1f %+8.1f %8.1f %8.1f  %-*s %8.1f %6d %6d %7zu %7d %6d\n", r->candidate().label.c_str(),
                slope, slope * total / 2 / 3600, MiB(peak), MiB(r->hwm()), periods * 12, per.c_str(), r->cpu(),
                r->tails(), r->syncs(), r->fetchesEnded(), r->injectedRejects(), r->criticals());
    if (r->summary().RejectedSlices) {
      std::printf("FAILED: %s: %zu slices failed the server's checks\n", r->candidate().label.c_str(),
                  r->summary().RejectedSlices);
      failed = true;
    }
    if (!r->error().empty()) {
      std::printf("FAILED: %s: %s\n", r->candidate().label.c_str(), r->error().c_str());
      failed = true;
    }
  }
  std::printf(
      "(slope/h: least squares over the second half's samples, MiB per hour; 2nd-half: the same over the "
      "half, MiB)\n");
  std::printf("\nat the backup servers: oplog slices / entries, sync slices / documents, fetch slices\n");
  for (const auto& r : runs) {
    const auto& m = r->summary();
    std::printf("%-12s %zu / %zu, %zu / %zu, %zu\n", r->candidate().label.c_str(), m.OplogSlices, m.Entries,
                m.SyncSlices, m.SyncEntries, m.FetchSlices);
  }
  return failed ? 1 : 0;
}
