#include "agent/diagnostics.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "scrivel/format.h"

namespace agent {

namespace {

// The kernel ends each argument with a NUL, so "a\0b\0" comes back as "a\nb\n", one argument per
// line.
std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : raw)
    if (c == '\0') c = '\n';
  return raw;
}

// Created on first use and kept for the life of the process. The 1 asks libbacktrace for a state
// that several threads may use, as both pool threads can be symbolizing.
backtrace_state* SymState() {
  static backtrace_state* st = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return st;
}

// A name that is not a mangled C++ one, such as "main", gives a non-zero status and is returned
// unchanged. The demangler allocates its result with malloc, hence the free.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

// Returns an empty string when the address has no symbol or the lookup fails, as the error
// callback does nothing. The callbacks run before backtrace_syminfo returns, so the pointer to the
// local is still valid.
std::string Symbolize(uintptr_t pc) {
  std::string name;
  backtrace_syminfo(
      SymState(), pc,
      [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
        if (symname) *static_cast<std::string*>(data) = Demangle(symname);
      },
      [](void*, const char*, int) {}, &name);
  return name;
}

std::mutex profileMu;  // one CPU profile at a time

// Requests are few and come from one person at a time; the library's
// default would start a thread per CPU.
constexpr size_t kServingThreads = 2;

void Serve(int port, std::FILE* out) {
  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  srv.set_tcp_nodelay(true);
  // The library's default (SO_REUSEPORT) would let the listener share the
  // port with another process that holds it, instead of failing: allow only
  // a rebind over connections still in TIME_WAIT.
  srv.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><body>/debug/pprof/<br>"
        "<a href=\"cmdline\">cmdline</a><br>"
        "<a href=\"profile?seconds=30\">profile</a> (CPU, pprof format)<br>"
        "<a href=\"symbol\">symbol</a><br></body></html>",
        "text/html");
  });
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(CommandLine(), "text/plain");
  });
  srv.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    int seconds = 30;
    if (req.has_param("seconds")) seconds = std::atoi(req.get_param_value("seconds").c_str());
    // Out-of-range values fall back to 30 and are not clamped: 600 stays 600, but 601, -5 and
    // "abc" (which atoi reads as 0) all become 30.
    if (seconds <= 0 || seconds > 600) seconds = 30;
    // Waiting here would tie up the second pool thread for up to ten minutes, so a competing
    // request gets 409 at once. The lock is held until the handler returns.
    std::unique_lock lock(profileMu, std::try_to_lock);
    if (!lock.owns_lock()) {
      res.status = 409;
      res.set_content("a profile is already being taken\n", "text/plain");
      return;
    }
    // A writable array, because mkstemp replaces the X's in place.
    char path[] = "/tmp/agent-cpu-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
      res.status = 500;
      res.set_content("cannot create a profile file\n", "text/plain");
      return;
    }
    close(fd);
    if (!ProfilerStart(path)) {
      unlink(path);
      res.status = 500;
      res.set_content("cannot start the profiler\n", "text/plain");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Must come before the read: stopping writes out the samples still buffered and closes the
    // file.
    ProfilerStop();
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    res.set_content(data, "application/octet-stream");
  });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      // pprof asks this first; a count above zero tells it that addresses can be posted here.
      res.set_content("num_symbols: 1\n", "text/plain");
      return;
    }
    // Body: addresses separated by "+", each "0x..." in hexadecimal.
    std::string body = req.body;
    std::ostringstream outText;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t end = body.find('+', pos);
      if (end == std::string::npos) end = body.size();
      std::string tok = body.substr(pos, end - pos);
      // For "0x1+0x2" (7 characters) pos goes 0, 4, 8: the last token sets end to the size, so
      // this step ends the loop.
      pos = end + 1;
      if (tok.empty()) continue;
      uintptr_t pc = std::strtoull(tok.c_str(), nullptr, 16);
      std::string name = Symbolize(pc);
      // The token is echoed as received so the caller can match it; addresses without a name are
      // left out.
      if (!name.empty()) outText << tok << "\t" << name << "\n";
    }
    res.set_content(outText.str(), "text/plain");
  };
  srv.Get("/debug/pprof/symbol", symbol);
  srv.Post("/debug/pprof/symbol", symbol);

  std::string err;
  if (!srv.bind_to_port("127.0.0.1", port)) {
    err = scrivel::Sprintf("listen tcp 127.0.0.1:%v: bind: %v", port, std::strerror(errno));
  } else if (!srv.listen_after_bind()) {
    err = scrivel::Sprintf("diagnostics listener on 127.0.0.1:%v stopped", port);
  }
  std::string line = err + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

// The thread outlives this call and uses `out` when serving ends, so the stream must stay open
// until then.
void StartDiagnostics(int port, std::FILE* out) {
  std::thread([port, out] { Serve(port, out); }).detach();
}

}  // namespace agent
