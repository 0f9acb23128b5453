// vexno-testserver: runs the in-memory Vexno test server as a program.
//
//   vexno-testserver [--replset NAME --members N | --config | --router]
//                    [--port P] [--seed-docs N] [--writer-rate N]
//                    [--oplog-max-bytes B] [--user U --password-file F] [--stamp-ts] [--verbose]
//
// --stamp-ts: a zero timestamp in the first two fields of an inserted
// document is replaced by the current oplog time, as a real server does.
//
// Prints "listening <name> 127.0.0.1:<port>" per member once all listen,
// and reads control commands on standard input, one a line:
//   insert <db> <coll> <extended-json>     oplog-append <extended-json>
//   oplog-noop                             rollback <t> <i> [<extended-json>...]
//   truncate <n>                           stop <member> / restart <member>
//   primary <member>                       drop-connections
//   fail <command> <code> <errmsg...>      delay <command> <ms>
//   count <db> <coll>                      dump <db> <coll>
//   counts                                 quit
// Members are named by index or by name. Every command answers one line
// starting with "ok" or "error". The program ends on quit, end of input,
// SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/vexno_server.h"

namespace {

// Sets up a Server from the command-line options, then drives it from one loop that waits on
// standard input and on a pipe the signal handler writes to. Each full input line goes through
// Control, which turns it into Server calls and one answer line. Writer, when given a rate,
// inserts from its own thread into the same Server, so both threads call it at once. The pipe must
// exist before the handlers are installed, and the Server must outlive Control and Writer, which
// hold references to it.
std::atomic<bool> g_stop{false};
int g_signal_pipe[2] = {-1, -1};

// Sets the flag and also writes a byte: a signal that lands after the loop has tested g_stop but
// before poll sleeps would go unnoticed by the flag alone, while the byte stays in the pipe and
// wakes poll. Only async-signal-safe work may go in here, so no printing, locking or allocation.
void OnSignal(int) {
  g_stop = true;
  char c = 1;
  if (g_signal_pipe[1] >= 0) (void)!write(g_signal_pipe[1], &c, 1);
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "vexno-testserver: %s\n"
               "usage: vexno-testserver [--replset NAME --members N | --config | --router] [--port P]\n"
               "       [--seed-docs N] [--writer-rate N] [--oplog-max-bytes B] [--user U --password-file F]\n"
               "       [--stamp-ts] [--verbose]\n",
               why);
  return 2;
}

// Accepts a whole decimal number and nothing after it: "12" gives 12, while "12x" fails because
// `end` stops at the x, and "" fails because `end` never moves. `*out` is left alone on failure.
bool ParseInt(const char* s, int64_t* out) {
  char* end = nullptr;
  // strtoll reports overflow through errno but never clears it, so a stale value would make a good
  // number fail.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  *out = v;
  return true;
}

// Takes what the `>>` reads left of the line, minus leading blanks. Inner spacing survives, which
// JSON strings and error messages need. A line with nothing left gives "".
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  size_t a = rest.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : rest.substr(a);
}

class Control {
 public:
  explicit Control(vexno_test::Server& s) : s_(s) {}

  // Names are tried before indices, so a member whose name is a number wins over the member at
  // that index. Returns -1 when neither fits.
  int Member(const std::string& word) const {
    for (int i = 0; i < s_.MemberCount(); ++i)
      if (s_.MemberName(i) == word) return i;
    int64_t v;
    if (ParseInt(word.c_str(), &v) && v >= 0 && v < s_.MemberCount()) return int(v);
    return -1;
  }

  // Runs one line; returns false on quit.
  bool Run(const std::string& line, std::string* answer) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    *answer = "ok";
    // An empty answer tells main to print nothing, so a blank line is the one input without a
    // reply.
    if (cmd.empty()) {
      *answer = "";
      return true;
    }
    // The answer is already "ok" here, so main still prints it before the loop ends.
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "insert") {
      std::string db, coll;
      in >> db >> coll;
      auto doc = vexno_test::FromJson(Rest(in));
      if (!doc) return Err(answer, "bad json: " + doc.error());
      auto r = s_.Insert(db, coll, *doc);
      if (!r) return Err(answer, r.error());
      *answer = "ok " + vexno_test::ToJson(*r);
    } else if (cmd == "oplog-append") {
      auto doc = vexno_test::FromJson(Rest(in));
      if (!doc) return Err(answer, "bad json: " + doc.error());
      s_.AppendOplog(*doc);
    } else if (cmd == "oplog-noop") {
      auto [ts, h] = s_.AppendOplogEntry();
      *answer = "ok " + std::to_string(ts.t) + " " + std::to_string(ts.i) + " " + std::to_string(h);
    } else if (cmd == "rollback") {
      int64_t t = 0, i = 0;
      std::string ts, is;
      in >> ts >> is;
      if (!ParseInt(ts.c_str(), &t) || !ParseInt(is.c_str(), &i)) return Err(answer, "usage: rollback <t> <i> [json...]");
      std::vector<vexno_test::Bson> docs;
      std::string rest = Rest(in);
      // Divergent entries: extended-JSON objects separated by blanks at top level.
      int depth = 0;
      // Splits the text by brace depth, ignoring braces inside strings. For {"a": {"b": "}"}}
      // {"c": 1} the depth goes 1, 2, skips the quoted brace, then falls to 1 and 0, which cuts
      // the first object; the second is cut the same way.
      size_t start = std::string::npos;
      bool in_str = false, esc = false;
      for (size_t k = 0; k < rest.size(); ++k) {
        char c = rest[k];
        if (in_str) {
          if (esc) esc = false;
          else if (c == '\\') esc = true;
          else if (c == '"') in_str = false;
          continue;
        }
        if (c == '"') in_str = true;
        else if (c == '{') {
          if (depth++ == 0) start = k;
        } else if (c == '}' && depth > 0 && --depth == 0) {
          // `start` is the brace that raised the depth from 0, so the slice runs from it through
          // the closing one. A parse error returns before RollbackOplog is called, leaving the
          // oplog as it was.
          auto d = vexno_test::FromJson(rest.substr(start, k - start + 1));
          if (!d) return Err(answer, "bad json: " + d.error());
          docs.push_back(*d);
        }
      }
      int64_t n = s_.RollbackOplog({uint32_t(t), uint32_t(i)}, docs);
      *answer = "ok " + std::to_string(n);
    } else if (cmd == "truncate") {
      int64_t n = 0;
      std::string w;
      in >> w;
      if (!ParseInt(w.c_str(), &n)) return Err(answer, "usage: truncate <n>");
      *answer = "ok " + std::to_string(s_.TruncateOplog(n));
    } else if (cmd == "stop" || cmd == "restart" || cmd == "primary") {
      std::string w;
      in >> w;
      int m = Member(w);
      // Member also gives -1 for the word "-1", which `primary` accepts to leave a replica set
      // with no writable member. `stop` and `restart` need a real member.
      if (m < 0 && !(cmd == "primary" && w == "-1")) return Err(answer, "no such member: " + w);
      if (cmd == "stop") s_.StopMember(m);
      else if (cmd == "primary") s_.SetPrimary(m);
      else if (auto r = s_.RestartMember(m); !r) return Err(answer, r.error());
    } else if (cmd == "drop-connections") {
      s_.DropConnections();
    } else if (cmd == "fail") {
      std::string name, code;
      in >> name >> code;
      int64_t c = 0;
      // Zero is refused because an error reply needs a nonzero code.
      if (name.empty() || !ParseInt(code.c_str(), &c) || c == 0) return Err(answer, "usage: fail <command> <code != 0> <errmsg>");
      s_.FailNext(name, int(c), Rest(in));
    } else if (cmd == "delay") {
      std::string name, ms;
      in >> name >> ms;
      int64_t v = 0;
      if (name.empty() || !ParseInt(ms.c_str(), &v)) return Err(answer, "usage: delay <command> <ms>");
      s_.DelayCommand(name, std::chrono::milliseconds(v));
    } else if (cmd == "count") {
      std::string db, coll;
      in >> db >> coll;
      *answer = "ok " + std::to_string(s_.CountDocuments(db, coll));
    } else if (cmd == "dump") {
      std::string db, coll;
      in >> db >> coll;
      std::string out = "ok";
      for (const auto& d : s_.ReadCollection(db, coll)) out += " " + vexno_test::ToJson(d);
      *answer = out;
    } else if (cmd == "counts") {
      std::string out = "ok";
      for (const auto& [k, v] : s_.CommandCounts()) out += " " + k + "=" + std::to_string(v);
      *answer = out;
    } else {
      return Err(answer, "unknown command: " + cmd);
    }
    return true;
  }

 private:
  // Returns true so that Run can return it directly: a failed command is answered and the program
  // carries on.
  static bool Err(std::string* answer, const std::string& why) {
    *answer = "error " + why;
    return true;
  }
  vexno_test::Server& s_;
};

// Inserts `rate` documents per second into test.writes until stopped.
class Writer {
 public:
  Writer(vexno_test::Server& s, int64_t rate) : s_(s), rate_(rate) {
    // A rate of zero or less starts no thread, which also keeps Loop from dividing by zero.
    if (rate_ > 0) t_ = std::thread([this] { Loop(); });
  }
  ~Writer() {
    {
      // Setting the flag under the lock keeps the change from falling between Loop's test of
      // `stop_` and its sleep, where the notification would be lost. The join then lets an insert
      // in progress finish before the members go away.
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }

 private:
  void Loop() {
    // A rate of 4 gives 250,000,000 ns between inserts.
    auto period = std::chrono::nanoseconds(1'000'000'000 / rate_);
    auto next = std::chrono::steady_clock::now();
    int64_t n = 0;
    std::unique_lock l(mu_);
    while (!stop_) {
      // The lock is dropped during the insert, so the destructor can set `stop_` without waiting
      // for the server.
      l.unlock();
      std::string json = "{\"n\": " + std::to_string(n++) + ", \"at\": {\"$date\": " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) +
                         "}, \"note\": \"steady writer\"}";
      // With no primary the insert is skipped, but `n` has already advanced, so such a spell shows
      // as a gap in the "n" values.
      if (s_.Primary() >= 0) (void)s_.Insert("test", "writes", *vexno_test::FromJson(json));
      l.lock();
      // The deadline advances from the previous deadline, not from now, so insert time does not
      // lower the rate; after a slow insert the waits return at once until the schedule is caught
      // up.
      next += period;
      cv_.wait_until(l, next, [&] { return stop_; });
    }
  }
  vexno_test::Server& s_;
  int64_t rate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread t_;
};

}  // namespace

int main(int argc, char** argv) {
  vexno_test::Options o;
  int64_t seed_docs = 0, writer_rate = 0;
  std::string password_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Reads the value after an option and advances `i` past it. When the value is absent or not a
    // number, the condition fails, no later branch matches the same option, and the chain ends in
    // the "bad argument" message. A port of 70000 ends there too, through its range test.
    auto next = [&](int64_t* v) { return i + 1 < argc && ParseInt(argv[++i], v); };
    int64_t v = 0;
    if (a == "--replset" && i + 1 < argc) {
      o.topology = vexno_test::Topology::kReplicaSet;
      o.set_name = argv[++i];
    } else if (a == "--members" && next(&v)) {
      o.members = int(v);
    } else if (a == "--config") {
      o.topology = vexno_test::Topology::kConfigServer;
    } else if (a == "--router") {
      o.topology = vexno_test::Topology::kRouter;
    } else if (a == "--port" && next(&v) && v >= 0 && v < 65536) {
      o.base_port = uint16_t(v);
    } else if (a == "--seed-docs" && next(&v)) {
      seed_docs = v;
    } else if (a == "--writer-rate" && next(&v)) {
      writer_rate = v;
    } else if (a == "--oplog-max-bytes" && next(&v)) {
      o.oplog_max_bytes = v;
    } else if (a == "--user" && i + 1 < argc) {
      o.user = argv[++i];
    } else if (a == "--password-file" && i + 1 < argc) {
      password_file = argv[++i];
    } else if (a == "--stamp-ts") {
      o.stamp_zero_timestamps = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      return Usage(("bad argument: " + a).c_str());
    }
  }
  if (!password_file.empty()) {
    // The password comes from a file so that it never shows in a process listing.
    std::ifstream f(password_file);
    // Only the first line is read, without its newline.
    if (!f || !std::getline(f, o.password)) return Usage("cannot read the password file");
  }
  if (!o.user.empty() && o.password.empty()) return Usage("--user needs --password-file");

  if (pipe(g_signal_pipe) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a closed socket or pipe then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  auto server = vexno_test::Server::Start(o);
  if (!server) {
    std::fprintf(stderr, "vexno-testserver: %s\n", server.error().c_str());
    return 1;
  }
  vexno_test::Server& s = **server;
  // Seeding comes before the "listening" lines, so a script that waits for those lines finds the
  // seed documents in place.
  for (int64_t k = 0; k < seed_docs; ++k) {
    auto doc = vexno_test::FromJson("{\"n\": " + std::to_string(k) + ", \"seed\": true}");
    (void)s.Insert("test", "seed", *doc);
  }
  for (int i = 0; i < s.MemberCount(); ++i) std::printf("listening %s %s\n", s.MemberName(i).c_str(), s.Address(i).c_str());
  // Output to a pipe is buffered in blocks; without the flush a parent process would wait for
  // these lines while they sit in the buffer.
  std::fflush(stdout);

  // Declared after `server`, so it is destroyed first and its thread has ended before the Server
  // goes.
  Writer writer(s, writer_rate);
  Control control(s);
  std::string buf;
  bool running = true;
  while (running && !g_stop) {
    pollfd fds[2] = {{0, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      // An interrupted poll goes back to the loop test, which sees `g_stop` if the signal was a
      // stopping one.
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    char chunk[4096];
    // Uses read rather than stdio, whose own buffer could hold lines that poll knows nothing
    // about. Zero is end of input and a negative result an error; both end the program.
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t nl;
    // One read may bring several lines or part of one: "counts\ncou" runs "counts" and keeps "cou"
    // for the next read. Lines queued behind a quit are not run.
    while (running && (nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string answer;
      running = control.Run(line, &answer);
      if (!answer.empty()) {
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
