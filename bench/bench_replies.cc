// Peak memory of the backup-server client reading large replies.
//
//   bench_replies [--conf-mb=N] [--list-mb=N]
//
// A server in a child process (so that the figures are the client's own)
// answers every GET with a configuration body of --conf-mb MB (default
// 200: an object holding an array of small objects) and every POST with a
// fetch registration whose "missingDocs" array is about --list-mb MB of
// JSON (default 20: a deflated list of random 64-bit ids, within the
// inflation bound). Reports, for GetConfJson and for PostMissingDocs with
// the list decoding, the outcome and the peak memory the call added
// (VmHWM after a reset of the peak, minus VmRSS before, with freed memory
// first handed back to the system) and the process's VmHWM.
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/flags.h"
#include "bench/proc_stats.h"
#include "components/missing/missing_list.h"
#include "components/mothership/mothership.h"

namespace {

int64_t StatusBytes(const char* key) { return benchproc::ProcStatusBytes(getpid(), key); }

std::string ConfBody(size_t bytes) {
  std::string out = R"({"isPrimary":true,"pad":[)";
  while (out.size() < bytes) out += R"({"k":"vvvvvvvv"},)";
  out += R"({"k":"v"}]})";
  return out;
}

std::string ListBody(size_t jsonBytes) {
  // ~3.6 bytes of JSON per compressed byte, ~9.5 compressed bytes per id.
  const size_t ids = jsonBytes / 34;
  std::mt19937_64 rng(7);
  std::vector<vexno::Value> values;
  values.reserve(ids);
  for (size_t i = 0; i < ids; ++i) values.push_back(vexno::Value::Int64(int64_t(rng())));
  vexno::DocumentBuilder b;
  b.Append("db.c", vexno::Value::ArrayOf(values));
  const vexno::Document doc = b.Build();
  uLongf len = compressBound(doc.size());
  std::vector<uint8_t> z(len);
  compress2(z.data(), &len, doc.data(), doc.size(), Z_DEFAULT_COMPRESSION);
  z.resize(len);
  std::string out = R"({"status":"OK","missingDocsId":"f1","missingDocs":[)";
  for (size_t i = 0; i < z.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(z[i]);
  }
  out += "]}";
  return out;
}

template <class Call>
void Measure(const char* name, size_t bodyBytes, Call call) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
  const int64_t before = StatusBytes("VmRSS");
  std::string outcome = call();
  const int64_t hwm = StatusBytes("VmHWM");
  std::printf("%s: body %.1f MB; %s\n  peak memory added: %.1f MB (%.1f bytes per body byte); process VmHWM %.1f MB\n",
              name, double(bodyBytes) / 1e6, outcome.c_str(), double(hwm - before) / 1e6,
              double(hwm - before) / double(bodyBytes), double(hwm) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  double confMb = 200, listMb = 20;
  for (int i = 1; i < argc; ++i) {
    if (const char* v = benchflags::FlagValue(argv[i], "--conf-mb=")) confMb = std::atof(v);
    if (const char* v = benchflags::FlagValue(argv[i], "--list-mb=")) listMb = std::atof(v);
  }
  std::string conf = ConfBody(size_t(confMb * 1e6));
  std::string list = ListBody(size_t(listMb * 1e6));
  const size_t confSize = conf.size(), listSize = list.size();

  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) { res.set_content(conf, "application/json"); });
  server.Post(".*",
              [&](const httplib::Request&, httplib::Response& res) { res.set_content(list, "application/json"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  const pid_t child = fork();
  if (child == 0) {
    server.listen_after_bind();
    _exit(0);
  }
  conf = std::string();
  list = std::string();

  auto client = mothership::Mothership::NewMothership("bench-key", "127.0.0.1:" + std::to_string(port), "false");
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 1;
  }
  // One small request first, so that the transport's own start-up is not
  // counted below.
  (void)(*client)->UnknownOplogID("warm-up");

  Measure("GetConfJson", confSize, [&] {
    auto doc = (*client)->GetConfJson();
    return doc ? std::string("decoded") : "refused: " + doc.error().Message().substr(0, 120);
  });
  Measure("PostMissingDocs and the list decoding", listSize, [&]() -> std::string {
    auto reply = (*client)->PostMissingDocs("s", slice::OplogID{});
    if (!reply) return "refused: " + reply.error().Message().substr(0, 120);
    if (!reply->MissingDocs || reply->MissingDocs->BadIndex) return std::string("no byte array");
    auto decoded = missing::decodeMissingDocsList(reply->MissingDocs->Bytes);
    if (!decoded) return "decode failed: " + decoded.error().Message().substr(0, 120);
    return "decoded " + std::to_string(decoded->at("db.c").AsDocument().Keys().size()) + " ids";
  });

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
