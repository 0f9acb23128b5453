// Slicer benchmarks.
//
//   bench_slicer [--docs=N] [--rounds=R] [--idle_seconds=S] [benchmark flags]
//
// Pipeline: N (1,000,000) oplog-like documents of about 300 bytes through
// writeDoc -> Stream -> Consume with a consumer that drops each slice,
// against snappy::RawCompress of the same bytes in 10 MiB blocks. R (9)
// rounds, each running both, in alternating order; the ratio is the median
// of the per-round ratios, given with its spread, and each run's page
// faults, context switches and the host's steal time (this machine is a
// virtual one) are shown beside its time, since they tell the runs' modes
// apart.
// Memory: peak heap bytes of one slicer with a slow consumer, against the
// bound of 100 waiting documents, one open slice and 11 compressed slices.
// Idle: CPU time of 100 idle slicers over S seconds (2 by default; the
// figure reported for 10 s comes from --idle_seconds=10).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <snappy.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "components/slicer/slicer.h"
#include "vexno/bson.h"

// Live and peak heap bytes of the whole process (every C++ allocation).
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void countAlloc(void* p) {
  if (!p) throw std::bad_alloc();
  const int64_t n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}
void countFree(void* p) {
  if (p) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  countAlloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(static_cast<size_t>(a), (n + static_cast<size_t>(a) - 1) & ~(static_cast<size_t>(a) - 1));
  countAlloc(p);
  return p;
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { countFree(p); }
void operator delete[](void* p) noexcept { countFree(p); }
void operator delete(void* p, size_t) noexcept { countFree(p); }
void operator delete[](void* p, size_t) noexcept { countFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { countFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { countFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { countFree(p); }

namespace {

using Clock = std::chrono::steady_clock;
using vexno::Document;

size_t g_numDocs = 1'000'000;
int g_rounds = 9;
int g_idleSeconds = 2;

// An insert entry as an oplog holds it, about 300 bytes.
Document OplogEntry(std::mt19937_64& rng, uint32_t i) {
  static const char* kStatus[] = {"new", "paid", "shipped", "delivered"};
  static const char* kCity[] = {"Lisbon", "Oslo", "Quito", "Hanoi", "Perth", "Accra"};
  vexno::DocumentBuilder items;
  const int n = 1 + rng() % 3;
  for (int k = 0; k < n; ++k) {
    vexno::DocumentBuilder item;
    item.AppendString("sku", "SKU-" + std::to_string(rng() % 100000));
    item.AppendInt32("qty", int32_t(1 + rng() % 5));
    items.AppendDocument(std::to_string(k), item.Build());
  }
  vexno::DocumentBuilder o;
  o.Append("_id", vexno::Value::Oid(vexno::ObjectId::New()));
  o.AppendString("customer", "customer-" + std::to_string(rng() % 50000));
  o.AppendString("city", kCity[rng() % 6]);
  o.Append("items", vexno::Value::Array(items.Build()));
  o.Append("total", vexno::Value::Double(double(rng() % 100000) / 100));
  o.AppendString("status", kStatus[rng() % 4]);
  o.Append("updated", vexno::Value::DateTime(int64_t(1700000000000 + rng() % 100000000)));
  vexno::DocumentBuilder e;
  e.AppendTimestamp("ts", vexno::Timestamp::From(1700000000 + i / 1000, i % 1000));
  e.AppendInt64("h", int64_t(rng()));
  e.AppendInt32("v", 2);
  e.AppendString("op", "i");
  e.AppendString("ns", "shop.orders");
  e.AppendDocument("o", o.Build());
  return e.Build();
}

const std::vector<Document>& Docs() {
  static const std::vector<Document> docs = [] {
    std::mt19937_64 rng(7);
    std::vector<Document> d;
    d.reserve(g_numDocs);
    for (size_t i = 0; i < g_numDocs; ++i) d.push_back(OplogEntry(rng, uint32_t(i)));
    return d;
  }();
  return docs;
}

int64_t TotalBytes() {
  static const int64_t total = [] {
    int64_t t = 0;
    for (const auto& d : Docs()) t += int64_t(d.size());
    return t;
  }();
  return total;
}

// One timed run: wall and CPU seconds, minor page faults, voluntary and
// involuntary context switches of the whole process, and how many cores
// the rest of the machine kept busy meanwhile (/proc/stat).
struct Run {
  double secs = 0, cpu = 0;
  long faults = 0, vcsw = 0, ivcsw = 0;
  double othersBusy = 0;  // cores
  double steal = 0;       // seconds the host took from all cores together
  int64_t compressed = 0;
};

// Busy and total jiffies of all cores together.
std::pair<double, double> MachineJiffies() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return {0, 0};
  unsigned long long v[10] = {};
  int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                      &v[5], &v[6], &v[7], &v[8], &v[9]);
  std::fclose(f);
  if (n < 5) return {0, 0};
  double total = 0;
  for (int i = 0; i < 8; ++i) total += double(v[i]);  // guest time is already in user time
  return {total - double(v[3]) - double(v[4]), total};
}

class RunMeter {
 public:
  RunMeter() : t0_(Clock::now()), j0_(MachineJiffies()), steal0_(benchproc::MachineStealSeconds()) {
    getrusage(RUSAGE_SELF, &r0_);
  }
  Run Done(int64_t compressed) const {
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    const auto j1 = MachineJiffies();
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    Run r;
    r.secs = std::chrono::duration<double>(Clock::now() - t0_).count();
    r.cpu = sec(r1.ru_utime) + sec(r1.ru_stime) - sec(r0_.ru_utime) - sec(r0_.ru_stime);
    r.faults = r1.ru_minflt - r0_.ru_minflt;
    r.vcsw = r1.ru_nvcsw - r0_.ru_nvcsw;
    r.ivcsw = r1.ru_nivcsw - r0_.ru_nivcsw;
    r.compressed = compressed;
    r.steal = benchproc::MachineStealSeconds() - steal0_;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    if (j1.second > j0_.second && r.secs > 0) {
      r.othersBusy = std::max(0.0, (j1.first - j0_.first) / ticks / r.secs - r.cpu / r.secs);
    }
    return r;
  }

 private:
  Clock::time_point t0_;
  std::pair<double, double> j0_;
  double steal0_;
  rusage r0_{};
};

Run SnappyRaw(const std::string& all) {
  constexpr size_t kBlock = 10 * 1024 * 1024;
  std::string out(snappy::MaxCompressedLength(kBlock), '\0');
  RunMeter m;
  int64_t compressed = 0;
  for (size_t off = 0; off < all.size(); off += kBlock) {
    size_t len = 0;
    snappy::RawCompress(all.data() + off, std::min(kBlock, all.size() - off), out.data(), &len);
    compressed += int64_t(len);
  }
  benchmark::DoNotOptimize(out.data());
  return m.Done(compressed);
}

// Counts the bytes and makes an empty payload: the slicer's own ceiling.
class CountingCompressor final : public slicer::Compressor {
 public:
  std::expected<std::string, scrivel::Error> Bytes() const override { return std::string(); }
  std::string Name() const override { return "none"; }
  scrivel::Error NewCompressor() override { return {}; }
  std::expected<size_t, scrivel::Error> Write(std::span<const uint8_t> b) override {
    n_ += b.size();
    return b.size();
  }

 private:
  size_t n_ = 0;
};

// One run of the pipeline. A producer hands over documents it no longer
// needs (as a cursor hands over each entry it read): the references are
// made before the clock starts and moved in.
Run Pipeline(bool compress, bool* ok) {
  std::vector<Document> batch(Docs().begin(), Docs().end());
  std::atomic<int64_t> compressed{0};
  RunMeter m;
  auto s = slicer::NewSlicer(slicer::kDocsCapacity, slicer::kSlicesCapacity, slicer::kMinSliceSize,
                             slicer::kMaxSliceSize, slicer::kSliceTimeout,
                             compress ? slicer::NewSnappyCompressor() : std::make_unique<CountingCompressor>());
  s->Start([&](const slice::SlicePtr& sl) {
    compressed += int64_t(sl->Bytes.size());
    return scrivel::Error();
  });
  for (auto& d : batch) {
    if (!s->writeDoc(std::move(d))) *ok = false;
  }
  s->Docs.Close();
  if (!s->Wait().ok()) *ok = false;
  s.reset();
  return m.Done(compressed.load());
}

void BM_SlicerPipelineWithoutCompression(benchmark::State& state) {
  bool ok = true;
  for (auto _ : state) Pipeline(false, &ok);
  if (!ok) state.SkipWithError("the slicer failed or refused a document");
  state.SetBytesProcessed(int64_t(state.iterations()) * TotalBytes());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(Docs().size()));
}

// One slicer, a consumer that takes 50 ms per slice, and a producer that
// makes each document fresh (as a driver does): the heap grows by what
// the slicer holds. Peak is measured above the heap in use before.
void BM_SlicerMemorySlowConsumer(benchmark::State& state) {
  const auto& pool = Docs();
  const size_t n = pool.size();  // ~29 slices: the output queue fills
  for (auto _ : state) {
    std::atomic<int64_t> maxCompressed{0};
    const int64_t base = g_live.load();
    g_peak.store(base);
    {
      auto s = slicer::NewSlicer(slicer::kDocsCapacity, slicer::kSlicesCapacity, slicer::kMinSliceSize,
                                 slicer::kMaxSliceSize, slicer::kSliceTimeout, slicer::NewSnappyCompressor());
      s->Start([&](const slice::SlicePtr& sl) {
        int64_t m = maxCompressed.load();
        while (int64_t(sl->Bytes.size()) > m && !maxCompressed.compare_exchange_weak(m, int64_t(sl->Bytes.size()))) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return scrivel::Error();
      });
      for (size_t i = 0; i < n; ++i) {
        if (!s->writeDoc(Document::CopyTrusted(pool[i].data(), pool[i].size()))) break;
      }
      s->Docs.Close();
      (void)s->Wait();
    }
    const int64_t peak = g_peak.load() - base;
    // 100 waiting documents (with their allocation overhead), one open
    // slice of up to 15 MiB plus its compressed copy, 10 queued slices and
    // one being consumed.
    const int64_t docBytes = int64_t(pool[0].size()) + 64;
    const int64_t bound = 100 * docBytes + slicer::kMaxSliceSize + 12 * maxCompressed.load();
    state.counters["peak_MiB"] = double(peak) / (1 << 20);
    state.counters["bound_MiB"] = double(bound) / (1 << 20);
    state.counters["max_slice_MiB"] = double(maxCompressed.load()) / (1 << 20);
  }
}

// 100 idle slicers (60 s slices, nothing to do): CPU time of the process
// over the measuring window, as a share of one core.
void BM_IdleSlicers(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<slicer::Slicer>> slicers;
    for (int i = 0; i < 100; ++i) {
      slicers.push_back(slicer::NewSlicer(slicer::kDocsCapacity, slicer::kSlicesCapacity, slicer::kMinSliceSize,
                                          slicer::kMaxSliceSize, slicer::kSliceTimeout,
                                          slicer::NewSnappyCompressor()));
      slicers.back()->Start([](const slice::SlicePtr&) { return scrivel::Error(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every thread reached its wait
    auto cpu = [] {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    const double c0 = cpu();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_idleSeconds));
    const double used = cpu() - c0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["idle_seconds"] = wall;
    state.counters["cpu_ms"] = used * 1e3;
    state.counters["core_pct"] = 100 * used / wall;
    for (auto& s : slicers) s->Kill();
  }
}

BENCHMARK(BM_SlicerPipelineWithoutCompression)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlicerMemorySlowConsumer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSlicers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--docs=", 7) == 0) {
      g_numDocs = std::strtoull(argv[i] + 7, nullptr, 10);
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      g_rounds = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0) {
      g_idleSeconds = std::atoi(argv[i] + 15);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  std::printf("documents: %zu, %.1f MB of BSON, %.0f bytes each on average\n", Docs().size(), TotalBytes() / 1e6,
              double(TotalBytes()) / double(Docs().size()));
  // The throughput ratio: interleaved rounds, outside the benchmark
  // library's loop.
  std::string all;
  all.reserve(size_t(TotalBytes()));
  for (const auto& d : Docs()) all.append(reinterpret_cast<const char*>(d.data()), d.size());
  std::vector<double> ratios, rawMBps, pipeMBps, unpreempted, unstolen;
  bool ok = true;
  std::printf("%5s %-8s %8s %8s %8s %7s %7s %7s %12s %8s\n", "round", "run", "s", "cpu s", "MB/s", "faults", "vcsw",
              "ivcsw", "others' cores", "steal s");
  auto show = [](int round, const char* what, const Run& r) {
    std::printf("%5d %-8s %8.3f %8.3f %8.0f %7ld %7ld %7ld %12.1f %8.2f\n", round, what, r.secs, r.cpu,
                double(TotalBytes()) / 1e6 / r.secs, r.faults, r.vcsw, r.ivcsw, r.othersBusy, r.steal);
  };
  // The pipeline keeps three threads busy (producer, batching, compressor
  // worker) and hands work between them; once the machine has fewer idle
  // cores than that, its threads are preempted (involuntary switches in
  // the thousands) and it runs two to four times slower, while the one
  // thread of raw Snappy loses far less: the ratio's second mode.
  constexpr long kPreempted = 100;
  // A host that takes time from this machine slows whichever run it falls
  // in, by up to twice (seen: ratios from 0.59 to 2.49 in one run).
  constexpr double kStolen = 0.1;
  for (int round = 1; round <= g_rounds; ++round) {
    Run raw, pipe;
    if (round % 2) {
      raw = SnappyRaw(all);
      pipe = Pipeline(true, &ok);
    } else {
      pipe = Pipeline(true, &ok);
      raw = SnappyRaw(all);
    }
    show(round, "raw", raw);
    show(round, "pipeline", pipe);
    rawMBps.push_back(double(TotalBytes()) / 1e6 / raw.secs);
    pipeMBps.push_back(double(TotalBytes()) / 1e6 / pipe.secs);
    ratios.push_back(raw.secs / pipe.secs);
    if (pipe.ivcsw < kPreempted && raw.ivcsw < kPreempted) unpreempted.push_back(raw.secs / pipe.secs);
    if (pipe.steal < kStolen && raw.steal < kStolen) unstolen.push_back(raw.secs / pipe.secs);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  auto spread = [&](const std::vector<double>& v, const char* fmt) {
    char b[96];
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::string f = std::string(fmt) + " (" + fmt + "-" + fmt + ")";
    std::snprintf(b, sizeof b, f.c_str(), median(v), *lo, *hi);
    return std::string(b);
  };
  if (!ratios.empty()) {
    std::printf("raw snappy, 10 MiB blocks, MB/s: %s\n", spread(rawMBps, "%.0f").c_str());
    std::printf("slicer pipeline, MB/s:           %s\n", spread(pipeMBps, "%.0f").c_str());
    std::printf("ratio pipeline/raw, median of %zu rounds (min-max): %s (goal >= 0.80)\n", ratios.size(),
                spread(ratios, "%.2f").c_str());
    if (unpreempted.empty()) {
      std::printf("ratio pipeline/raw, rounds without preemption (< %ld involuntary switches): none of %zu; the "
                  "machine was busy\n",
                  kPreempted, ratios.size());
    } else {
      std::printf("ratio pipeline/raw, %zu rounds of %zu without preemption (< %ld involuntary switches): %s\n",
                  unpreempted.size(), ratios.size(), kPreempted, spread(unpreempted, "%.2f").c_str());
    }
    if (unstolen.empty()) {
      std::printf("ratio pipeline/raw, rounds with under %.1f s of host steal: none of %zu\n", kStolen, ratios.size());
    } else {
      std::printf("ratio pipeline/raw, %zu rounds of %zu with under %.1f s of host steal: %s\n", unstolen.size(),
                  ratios.size(), kStolen, spread(unstolen, "%.2f").c_str());
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!ok) {
    std::printf("FAILED: the slicer failed or refused a document\n");
    return 1;
  }
  return 0;
}
