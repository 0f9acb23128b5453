// backup-testserver: the test backup server as a program, for end-to-end
// tests and the demo.
//
//   backup-testserver [--port N] [--api-key KEY] [--conf FILE]
//                     [--replica-set ID --hosts HOST:PORT[,HOST:PORT...]
//                      [--required N] [--start T:I:HASH]]
//                     [--cert FILE --key FILE] [--ack-then-check] [--sync-model]
//
// Serves the configuration document of FILE (or one built for the replica
// set) to KEY, prints "listening 127.0.0.1:<port>" once it accepts requests,
// answers "stats" on standard input with a summary line, and on "quit", end
// of input, SIGTERM or SIGINT prints "summary: ..." and exits.
// --ack-then-check answers each slice before checking it (benchmarks).
// --sync-model: a registered sync turns "required" back to 0, and sync
// slices are checked against their registration.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/backup_server.h"

namespace {

int usage(const std::string& why) {
  std::cerr << "backup-testserver: " << why << "\n"
            << "usage: backup-testserver [--port N] [--api-key KEY] [--conf FILE]\n"
            << "         [--replica-set ID --hosts HOST:PORT[,...] [--required N] [--start T:I:HASH]]\n"
            << "         [--cert FILE --key FILE] [--ack-then-check] [--sync-model]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::BackupServer::Options options;
  options.KeepSliceDocs = false;
  options.RecordRequests = false;
  std::string apiKey = "test-api-key", confFile, rsId, hosts;
  int required = 0;
  std::optional<testsupport::Position> start;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) return "";
      return argv[++i];
    };
    if (a == "--port") options.Port = std::atoi(next().c_str());
    else if (a == "--api-key") apiKey = next();
    else if (a == "--conf") confFile = next();
    else if (a == "--replica-set") rsId = next();
    else if (a == "--hosts") hosts = next();
    else if (a == "--required") required = std::atoi(next().c_str());
    else if (a == "--cert") options.CertFile = next();
    else if (a == "--key") options.KeyFile = next();
    else if (a == "--ack-then-check") options.AckThenCheck = true;
    else if (a == "--sync-model") options.SyncModel = true;
    else if (a == "--start") {
      testsupport::Position p;
      long long h = 0;
      unsigned t = 0, inc = 0;
      if (std::sscanf(next().c_str(), "%u:%u:%lld", &t, &inc, &h) != 3) return usage("bad --start");
      p.T = t;
      p.I = inc;
      p.Hash = h;
      start = p;
    } else {
      return usage("unknown flag " + a);
    }
  }

  // Signals are taken by sigwait below, on the main thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  testsupport::BackupServer server(options);
  if (!confFile.empty()) {
    std::ifstream in(confFile);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return usage("cannot read " + confFile);
    auto doc = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded()) return usage(confFile + " is not JSON");
    server.SetConf(apiKey, std::move(doc));
  } else if (!rsId.empty()) {
    std::vector<std::string> list;
    std::stringstream hs(hosts);
    for (std::string h; std::getline(hs, h, ',');) list.push_back(h);
    if (list.empty()) return usage("--replica-set needs --hosts");
    server.SetConf(apiKey, testsupport::BackupServer::ReplicaSetConf(rsId, list, required, start));
  }
  if (auto err = server.Start(); !err.empty()) {
    std::cerr << "backup-testserver: " << err << "\n";
    return 1;
  }
  std::printf("listening %s\n", server.Address().c_str());
  std::fflush(stdout);

  std::thread([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "stats") {
        std::printf("stats: %s\n", server.GetSummary().String().c_str());
        std::fflush(stdout);
      } else if (line == "quit") {
        break;
      }
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  std::printf("summary: %s\n", server.GetSummary().String().c_str());
  std::fflush(stdout);
  ::_exit(0);
}
