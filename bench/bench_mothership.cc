// Backup-server client benchmarks, over loopback against the test backup
// server.
//
//   bench_mothership [benchmark flags]
//
// Upload: a 10 MiB slice payload (incompressible documents, so the bytes on
// the wire are 10 MiB) PUT by PushOplogSlice, on a connection of its own
// as every PUT of the client, against a plain libcurl PUT of the same bytes
// to the same URL on one reused easy handle. The ratio of the two rates is
// printed at the end.
// Log shipping: records per second through Append (a POST, on a connection
// of its own), one thread and eight threads, beside a plain libcurl POST of
// the same form on one reused connection (/0) and on a new connection each
// time (/1).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <snappy.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "components/mothership/mothership.h"
#include "tests/support/backup_server.h"

namespace {

// Measures upload and log-post rates of a backup client against a server running in the same
// process, each beside a bare libcurl loop. One lazily built fixture holds the server, the client
// and a compressed slice; every benchmark fetches it before its timing loop, so building it is not
// timed. Both upload benchmarks send the same slice bytes and report a byte rate, which the
// reporter collects by benchmark name. After the run, main averages those rates, prints their
// ratio and then the server's summary.
constexpr const char* kKey = "bench-key-0123456789";

struct Env {
  testsupport::BackupServer server{{.Port = 0, .CertFile = "", .KeyFile = "", .KeepSliceDocs = false,
                                    .RecordRequests = false}};
  std::shared_ptr<mothership::Mothership> client;
  slice::Slice slice;
  std::string url;  // the upload URL PushOplogSlice builds

  Env() {
    // Start must come before Address() is read, because port 0 leaves the choice of port to the
    // system. An empty result means success.
    if (!server.Start().empty()) std::abort();
    // The key here and in the URLs built by hand is the same constant, so both kinds of request
    // carry the same one.
    client = *mothership::Mothership::NewMothership(kKey, server.Address(), "false");
    // Documents of random bytes: Snappy cannot shrink them.
    std::mt19937_64 rng(42);
    // Fixed seed, so each run uploads identical bytes.
    std::string raw;
    std::string filler(1000, '\0');
    uint32_t i = 0;
    std::optional<vexno::Document> last;
    // Stops 1100 bytes short of 10 MiB. A document is 1000 filler bytes plus a few dozen more, so
    // the last one added still fits under the limit.
    while (raw.size() < (10u << 20) - 1100) {
      for (auto& c : filler) c = char(rng());
      vexno::DocumentBuilder b;
      b.AppendTimestamp("ts", vexno::Timestamp::From(1000, ++i));
      b.AppendInt64("h", int64_t(rng()));
      b.AppendString("op", "i");
      // The prefix is the filler length as a little-endian int32, 0xe8 + 3 * 256 = 1000, then a
      // zero subtype byte. It must change with the filler size. The explicit 5 keeps the zero
      // bytes, which would otherwise end the string after two.
      b.Append("o", vexno::Value::Raw(vexno::Value::Type::Binary, std::string("\xe8\x03\x00\x00\x00", 5) + filler));
      auto d = b.Build();
      raw.append(reinterpret_cast<const char*>(d.data()), d.size());
      // The URL below reads LastDoc, NumDocs and UnzippedSize, which nothing here sets directly,
      // so each document has to go through addDoc as well as into raw.
      slice.addDoc(d.bytes(), d);
      last = d;
    }
    snappy::Compress(raw.data(), raw.size(), &slice.Bytes);
    vexno::DocumentBuilder first;
    // Increment 0 puts this one just before the first document of the loop, which has increment 1.
    // The literal 1000:0 in the URL repeats this timestamp, so change the two together.
    first.AppendTimestamp("ts", vexno::Timestamp::From(1000, 0));
    first.AppendInt64("h", 0);
    slice.FirstDoc = first.Build();
    slice.CompressionFormat = "snappy";
    auto lastId = slice::GetOplogID(*slice.LastDoc);
    url = scrivel::Sprintf("http://%v/backup/oplog/v2/slice/%v/rs/1000:0/%v/%v/%v/%v?encoding=snappy&%v",
                           server.Address(), kKey, lastId.TimeFormat(), lastId.Hash, slice.NumDocs,
                           slice.UnzippedSize, mothership::params());
  }
};

// libcurl treats any return value other than the full size * n as a write error and aborts the
// transfer.
size_t appendReply(char* p, size_t size, size_t n, void* reply) {
  static_cast<std::string*>(reply)->append(p, size * n);
  return size * n;
}

Env& env() {
  // Built once, even when eight threads arrive together: the others wait for the static to be
  // initialised. It is never deleted, so the server is still there when main prints its summary.
  static Env* e = new Env();
  return *e;
}

void BM_UploadPlainCurl(benchmark::State& state) {
  Env& e = env();
  CURL* c = curl_easy_init();
  struct Src {
    const std::string* data;
    size_t pos;
  } src{&e.slice.Bytes, 0};
  std::string reply;
  for (auto _ : state) {
    // The handle lives across iterations but the read position does not: without this reset the
    // second PUT would find no bytes left to send.
    src.pos = 0;
    reply.clear();
    curl_easy_setopt(c, CURLOPT_URL, e.url.c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // A known size lets libcurl send a Content-Length instead of a chunked body.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(src.data->size()));
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. With 100 bytes left and a larger buffer it copies 100, and a further
    // call would return 0, meaning end of data.
    curl_easy_setopt(c, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* ud) -> size_t {
      auto* s = static_cast<Src*>(ud);
      size_t k = std::min(size * n, s->data->size() - s->pos);
      std::memcpy(buf, s->data->data() + s->pos, k);
      s->pos += k;
      return k;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendReply);
    // An HTTP error status still gives CURLE_OK here, so the reply body is checked too.
    if (curl_easy_perform(c) != CURLE_OK || reply.find("\"OK\"") == std::string::npos) {
      state.SkipWithError("plain PUT failed");
      // SkipWithError does not leave a range-for loop by itself.
      break;
    }
  }
  curl_easy_cleanup(c);
  // Counts compressed bytes, and produces the bytes_per_second counter that RatioReporter looks
  // up.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.slice.Bytes.size()));
}

void BM_UploadMothership(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    scrivel::Error err = e.client->PushOplogSlice("rs", e.slice);
    if (!err.ok()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.slice.Bytes.size()));
}

void BM_LogShipping(benchmark::State& state) {
  Env& e = env();
  // Each thread builds its own record once and sends it repeatedly, while all threads share one
  // client.
  auto log = std::make_shared<scrivel::Log>(scrivel::Log{"agent.oplog.rs1", scrivel::Level::Info,
                                                         "components/oplog/tail.cc", 155,
                                                         std::chrono::system_clock::now(),
                                                         "Tail started. RsId: %v Position: %v", {"rs1", 42}});
  for (auto _ : state) {
    scrivel::Error err = e.client->Append(log);
    if (!err.ok()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  // Items are summed over threads, so the eight-thread figure is the total rate, not the rate per
  // thread.
  state.SetItemsProcessed(state.iterations());
}

// The same record's request as a plain libcurl POST on one reused handle,
// reusing its connection (argument 0) or dialling a new one each time (1).
void BM_LogShippingPlainCurl(benchmark::State& state) {
  Env& e = env();
  auto log = scrivel::Log{"agent.oplog.rs1", scrivel::Level::Info, "components/oplog/tail.cc", 155,
                          std::chrono::system_clock::now(), "Tail started. RsId: %v Position: %v", {"rs1", 42}};
  std::string url = "http://" + e.server.Address() + "/backup/agentlog/v2/log/" + kKey + "?" + mothership::params();
  std::string body = scrivel::Sprintf("timestamp=%d&level=info&thread=components/oplog/tail.cc:155&logger=agent.oplog.rs1"
                                      "&message=%v&throwable=", int64_t(0), scrivel::QueryEscape(log.Message()));
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=UTF-8");
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl keeps only the pointer, so body must outlive every request. The header list is
    // likewise freed only after the loop.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, long(state.range(0)));
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendReply);
    if (curl_easy_perform(c) != CURLE_OK || reply.find("\"OK\"") == std::string::npos) {
      state.SkipWithError("plain POST failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  state.SetItemsProcessed(state.iterations());
}

// Plain and client uploads alternate, so slow drift of the machine falls on both averages. Real
// time is used because much of a request is spent waiting, which CPU time would miss.
BENCHMARK(BM_UploadPlainCurl)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_UploadMothership)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_UploadPlainCurl)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_UploadMothership)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_LogShippingPlainCurl)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_LogShipping)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_LogShipping)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime()->Threads(8);

// Keeps the upload rates to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Failed runs and benchmarks without a byte rate, such as log shipping, stay out of the
      // ratio.
      if (it == r.counters.end() || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      // Matches a prefix because the library appends its settings, such as the minimum time, to
      // the name.
      if (name.starts_with("BM_UploadPlainCurl")) plain.push_back(it->second.value);
      if (name.starts_with("BM_UploadMothership")) ours.push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<double> plain, ours;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Gives the mean, not the total: 900 and 1100 give 1000. An empty list gives 0.
  auto sum = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / double(v.size());
  };
  // A filter that leaves out either upload benchmark prints no ratio, which also avoids dividing
  // by an empty list's 0.
  if (!reporter.plain.empty() && !reporter.ours.empty()) {
    std::printf("upload: client %.0f MB/s, plain libcurl %.0f MB/s, ratio %.3f (target >= 0.9)\n",
                sum(reporter.ours) / 1e6, sum(reporter.plain) / 1e6, sum(reporter.ours) / sum(reporter.plain));
  }
  std::printf("server: %s\n", env().server.GetSummary().String().c_str());
  benchmark::Shutdown();
  return 0;
}
