/*
 * Answers the backup protocol over HTTP on loopback and checks the slices that clients send. A
 * single handler serves GET, POST and PUT: it records the request, applies a matching scripted
 * fault, and otherwise lets handle() route on the path's segments. Slices reach handleSlice()
 * directly, or through the queue that queueCheck() fills and the thread in runChecks() empties.
 * Serving threads, checker and test share the records, faults and counters under mu_, and cv_
 * wakes whoever waits for a change. Stop() ends the serving threads before the checker, so that
 * slices already acknowledged still get their check.
 */
#include "tests/support/backup_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <httplib.h>
#include <snappy.h>

#include <cstring>
#include <sstream>

namespace testsupport {

namespace {

// Empty fields are kept, since callers count segments by position: "a//b" gives "a", "", "b", and
// an empty input gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t k = s.find(sep, start);
    out.emplace_back(s.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start));
    if (k == std::string_view::npos) break;
    start = k + 1;
  }
  return out;
}

// The -1 for a character that is no hex digit lets formUnescape leave a broken escape as it
// stands.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte.
std::string formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. It goes straight to the output and is not
      // looked at again, so it does not turn into a blank. A cut-off escape, as in "100%", takes
      // the last branch and stays literal.
      out.push_back(char(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on the separators before unescaping, so an escaped "&" or "=" inside a value does not
// break it up. When a key is repeated, the last value wins.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  // split() would return one empty item here, and the map would gain an entry with an empty key.
  if (body.empty()) return out;
  for (const auto& item : split(body, '&')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) out[formUnescape(item)] = "";
    else out[formUnescape(item.substr(0, eq))] = formUnescape(item.substr(eq + 1));
  }
  return out;
}

// Reads "t:i", so "1700000000:3" gives T 1700000000 and I 3. The hash is not part of this text; it
// stays 0 until the caller fills it in.
std::optional<Position> parsePosition(const std::string& s) {
  auto parts = split(s, ':');
  if (parts.size() != 2) return std::nullopt;
  try {
    size_t a = 0, b = 0;
    unsigned long long t = std::stoull(parts[0], &a);
    unsigned long long i = std::stoull(parts[1], &b);
    // stoull stops at the first character it cannot use and reports how many it took. For "12x:3"
    // that is 2 of 3, so the text is refused instead of being read as 12.
    if (a != parts[0].size() || b != parts[1].size()) return std::nullopt;
    return Position{uint32_t(t), uint32_t(i), 0};
  } catch (...) {
    return std::nullopt;
  }
}

// The whole string must be a number: an empty string, trailing characters and a value out of range
// all give none. The exceptions that stoll throws for the first and last of these end here.
std::optional<int64_t> parseInt(const std::string& s) {
  try {
    size_t n = 0;
    long long v = std::stoll(s, &n);
    if (n != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// runChecks() compares a reply's body with this text to tell a passed slice from a failed one, so
// handleSlice() must return exactly this on success.
std::string okBody() { return R"({"status":"OK"})"; }

std::string errorBody(const std::string& message) {
  return nlohmann::json{{"status", "ERROR"}, {"message", message}}.dump();
}

// Shuts the server's end of the connections accepted on `localPort` (only
// the one from `remotePort` when that is not 0). The serving thread then
// sees the connection end and closes it.
void shutdownConnections(int localPort, int remotePort) {
  // Walks the process's own descriptor numbers, past the three standard streams. getsockname fails
  // for a number that is closed or not a socket, which skips it.
  for (int fd = 3; fd < 65536; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // A client in the same process has the server's port as its peer port, not as its local one,
    // so its end of the connection is not matched.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != localPort) continue;
    // The listening socket shares the local port but has no peer. This call fails for it, so it is
    // left alone.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (remotePort != 0 && ntohs(peer.sin_port) != remotePort) continue;
    ::shutdown(fd, SHUT_RDWR);
    // All matches share the local port, so one client port on loopback picks out one connection
    // and the scan can end.
    if (remotePort != 0) return;
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    // Lengths are compared first because strncasecmp would otherwise accept a mere prefix, and
    // `name` need not end in a zero byte.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

// HttpStatus stays unset, so the error travels in the JSON body of an HTTP 200 reply.
Fault Fault::StatusNotOk(std::string pathContains, std::string status, std::string message, int times) {
  Fault f;
  f.PathContains = std::move(pathContains);
  f.Times = times;
  f.Body = nlohmann::json{{"status", status}, {"message", message}}.dump();
  return f;
}

Fault Fault::WithBody(std::string pathContains, std::string body, int httpStatus, int times) {
  Fault f;
  f.PathContains = std::move(pathContains);
  f.Times = times;
  f.Body = std::move(body);
  f.HttpStatus = httpStatus;
  return f;
}

// Neither status nor body is set, so after the pause the handler goes on to handle() and the
// request still takes its normal effect.
Fault Fault::Delayed(std::string pathContains, std::chrono::milliseconds delay, int times) {
  Fault f;
  f.PathContains = std::move(pathContains);
  f.Times = times;
  f.Delay = delay;
  return f;
}

// The request is recorded before the connection is shut, but handle() does not run for it, so a
// slice sent to such a path leaves no trace in Slices().
Fault Fault::Closed(std::string pathContains, int times) {
  Fault f;
  f.PathContains = std::move(pathContains);
  f.Times = times;
  f.Close = true;
  return f;
}

Fault Fault::Redirect(std::string pathContains, int httpStatus, std::string location, int times) {
  Fault f;
  f.PathContains = std::move(pathContains);
  f.Times = times;
  f.HttpStatus = httpStatus;
  // An empty body that is present differs from none: with none, the handler would fill in the "OK"
  // body.
  f.Body = "";
  f.Headers.emplace_back("Location", std::move(location));
  return f;
}

std::string Summary::String() const {
  std::ostringstream o;
  o << "requests=" << Requests << " slices=" << Slices << " oplogSlices=" << OplogSlices
    << " syncSlices=" << SyncSlices << " fetchSlices=" << FetchSlices << " rejected=" << RejectedSlices
    << " entries=" << Entries << " compressedBytes=" << CompressedBytes
    << " uncompressedBytes=" << UncompressedBytes << " logs=" << Logs << " unchecked=" << Unchecked
    << " ackedEntries=" << AckedEntries << " syncsStarted=" << SyncsStarted << " syncsEnded=" << SyncsEnded
    << " syncEntries=" << SyncEntries;
  return o.str();
}

// Runs the openssl command-line tool in a child process and blocks until it ends. The tool must be
// on the PATH and `dir` must be writable.
std::expected<TestCertificate, std::string> MakeTestCertificate(const std::string& dir) {
  TestCertificate c{dir, dir + "/cert.pem", dir + "/key.pem"};
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The tool's progress output would clutter the test log. If /dev/null cannot be opened, the
    // output simply stays visible.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execlp("openssl", "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", c.KeyFile.c_str(), "-out", c.CertFile.c_str(), "-days", "2", "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A signal may interrupt the wait before the child has ended; the loop then waits again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // If openssl cannot be executed the child exits with 127, so that case is reported here too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("openssl req failed"));
  return c;
}

BackupServer::BackupServer(Options options) : options_(std::move(options)) {}

// Destroying a std::thread that is still joinable terminates the process; Stop() joins both
// threads first.
BackupServer::~BackupServer() { Stop(); }

std::string BackupServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// Returns "" on success. The failure returns all come before the first thread is started, so
// Stop() has nothing to join after them.
std::string BackupServer::Start() {
  // A peer that drops a TLS connection must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!options_.CertFile.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(options_.CertFile.c_str(), options_.KeyFile.c_str());
    if (!server_->is_valid()) return "cannot load the certificate";
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Defaults add tens of milliseconds per request (Nagle, 5 requests per
  // connection); a real server keeps connections for many requests.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(30);
  server_->set_read_timeout(30);
  server_->set_write_timeout(30);
  // A kept-alive connection holds its thread while it is open, so 64 is also the number of
  // connections served at the same time. The library takes ownership of the pool.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // 64 shifted left by 20 bits is 67,108,864 bytes; the library refuses a larger request body
  // before the handler sees it.
  server_->set_payload_max_length(size_t(64) << 20);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.Method = req.method;
    r.Target = req.target;
    // The path is cut from the raw target because the library's own path is already
    // percent-decoded, and a decoded "/" inside a value would shift the segments. Without a "?",
    // `q` is npos and substr takes the whole target.
    auto q = req.target.find('?');
    r.Path = req.target.substr(0, q);
    r.Query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.Headers.emplace_back(k, v);
    if (options_.RecordRequests) r.Body = req.body;
    r.RemotePort = req.remote_port;
    // Answered before anything is counted, recorded or matched with a fault, so that polling the
    // summary does not change it.
    if (r.Path == "/control/summary") {
      res.set_content(nlohmann::json{{"summary", GetSummary().String()}}.dump(), "application/json");
      return;
    }
    // "/backup/" has 8 characters. The min keeps substr from throwing on a shorter path, which
    // then yields one empty segment.
    auto segs = split(std::string_view(r.Path).substr(std::min<size_t>(r.Path.size(), 8)), '/');
    if (r.Path.starts_with("/backup/") && segs.size() >= 3) {
      // The key is the third segment in "/backup/conf/x/k" but the fourth in
      // "/backup/oplog/x/slice/k/rs0", where the endpoint's name comes before it.
      bool confGet = segs[0] == "conf" && segs.size() == 3;
      r.ApiKey = confGet ? segs[2] : (segs.size() >= 4 ? segs[3] : "");
    }
    {
      // The lock must end with this block: takeFault() and handle() take mu_ themselves.
      scrivel::MutexLock lk(mu_);
      if (options_.RecordRequests) requests_.push_back(r);
      summary_.Requests++;
    }
    // Wakes WaitFor() as soon as the request is on record, even if a fault then delays its reply
    // or drops it.
    cv_.NotifyAll();
    auto fault = takeFault(r.Path);
    if (fault) {
      if (fault->Close) {
        // The client sees the connection closed before any reply.
        shutdownConnections(req.local_port, req.remote_port);
        return;
      }
      // Stop() cuts this pause short; otherwise joining the pool would have to wait it out.
      sleepUnlessStopped(fault->Delay);
      for (const auto& [k, v] : fault->Headers) res.set_header(k, v);
      if (fault->BodyDelay.count() > 0) {
        // The library calls the provider after this handler has returned, so the body is held by a
        // shared pointer and not by a local variable.
        auto body = std::make_shared<std::string>(fault->Body.value_or(okBody()));
        auto pause = fault->BodyDelay;
        res.status = fault->HttpStatus.value_or(200);
        res.set_chunked_content_provider("application/json", [this, body, pause](size_t offset, httplib::DataSink& sink) {
          // The provider is called again with the offset moved on by what was written. The default
          // body of 15 bytes goes out as 7 bytes at offset 0, then 8 bytes after the pause.
          size_t half = body->size() / 2;
          if (offset == 0) {
            sink.write(body->data(), half);
          } else {
            sleepUnlessStopped(pause);
            sink.write(body->data() + half, body->size() - half);
            sink.done();
          }
          return true;
        });
        return;
      }
      // A fault that has just a delay or extra headers falls through to the normal handling, and
      // its headers stay on that reply.
      if (fault->HttpStatus || fault->Body) {
        res.status = fault->HttpStatus.value_or(200);
        res.set_content(fault->Body.value_or(okBody()), "application/json");
        return;
      }
    }
    Reply reply = handle(r, req.body);
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
    // The first notification came before handle() changed any state; this one lets waiters see new
    // slices, syncs and logs.
    cv_.NotifyAll();
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);

  int port = options_.Port;
  if (port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return "cannot bind 127.0.0.1";
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    return "cannot bind 127.0.0.1:" + std::to_string(port);
  }
  // Set before the threads start, so Address() and Port() give the real port once Start() has
  // returned, also when the system chose it.
  port_ = port;
  if (options_.AckThenCheck) checker_ = std::thread([this] { runChecks(); });
  // listen_after_bind blocks until the server is stopped, hence a thread of its own.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs: wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return "";
}

// The order matters: end the pauses, stop accepting, end open connections, join the serving
// threads, and only then let the checker finish. A second call finds no server and no joinable
// thread.
void BackupServer::Stop() {
  stop_.Kill();
  if (server_) server_->stop();
  // Idle keep-alive connections would hold their serving threads until
  // their time-out: end them now, so that the pool can be joined.
  if (server_ && port_ != 0) shutdownConnections(port_, 0);
  if (thread_.joinable()) thread_.join();
  server_.reset();
  // No slice arrives any more: check what is queued, then end the checker.
  {
    scrivel::MutexLock lk(mu_);
    checkerStop_ = true;
    // With checks still paused the queue would never empty, and the join below would wait for
    // ever.
    checksPaused_ = false;
  }
  cv_.NotifyAll();
  if (checker_.joinable()) checker_.join();
}

BackupServer::Reply BackupServer::queueCheck(SliceKind kind, const RecordedRequest& req, const std::string& body,
                                             std::vector<std::string> values) {
  // The entries the URL announces, for a client that counts what was
  // acknowledged; the check compares them with the body later.
  size_t at = kind == SliceKind::Sync ? 5 : 4;
  int64_t announced = values.size() > at ? parseInt(values[at]).value_or(0) : 0;
  {
    scrivel::MutexLock lk(mu_);
    // Request and body are copied because the check runs after the handler has returned and the
    // library's request is gone.
    pending_.push_back({kind, req, body, std::move(values)});
    summary_.Unchecked++;
    // Without the clamp, an announced -1 would become a huge number in the cast to an unsigned
    // type.
    summary_.AckedEntries += size_t(std::max<int64_t>(announced, 0));
  }
  cv_.NotifyAll();
  return {200, okBody()};
}

void BackupServer::runChecks() {
  while (true) {
    std::optional<PendingCheck> c;
    {
      scrivel::MutexLock lk(mu_);
      // Wait calls this with mu_ held, which the static analysis cannot see, so it is switched off
      // here. While stopping, a non-empty queue is still worked off before the second condition
      // holds.
      cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS {
        return (!pending_.empty() && !checksPaused_) || (checkerStop_ && pending_.empty());
      });
      // Work is taken before the thread ends: an empty queue at this point means that checkerStop_
      // is set.
      if (pending_.empty()) return;
      // Moved out of the queue so that the check runs unlocked; handleSlice() takes mu_ itself,
      // and new slices can be queued meanwhile.
      c = std::move(pending_.front());
      pending_.pop_front();
    }
    Reply r = handleSlice(c->kind, c->req, c->body, c->values);
    if (r.body != okBody()) {
      std::fprintf(stderr, "backup test server: acknowledged slice %s failed its check: %s\n", c->req.Path.c_str(),
                   r.body.c_str());
    }
    {
      scrivel::MutexLock lk(mu_);
      // Lowered only after handleSlice() has stored its result, so a count of 0 means that
      // positions and records are up to date.
      summary_.Unchecked--;
    }
    cv_.NotifyAll();
  }
}

void BackupServer::DrainChecks() {
  if (!options_.AckThenCheck) return;
  scrivel::MutexLock lk(mu_);
  // Waits for the counter and not for an empty queue, since the slice being checked has already
  // left the queue.
  cv_.Wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return summary_.Unchecked == 0; });
}

// A check that has already been taken from the queue still runs to its end.
void BackupServer::PauseChecks() {
  scrivel::MutexLock lk(mu_);
  checksPaused_ = true;
}

void BackupServer::ResumeChecks() {
  {
    scrivel::MutexLock lk(mu_);
    checksPaused_ = false;
  }
  cv_.NotifyAll();
}

// The first match in the order of AddFault() wins. With Times 2 a fault hits two requests and then
// stays in the list at 0, skipped; a negative count is never lowered. Counting and matching share
// one lock, so two requests cannot both use the last hit. The caller gets a copy and needs no lock
// for it.
std::optional<Fault> BackupServer::takeFault(const std::string& path) {
  scrivel::MutexLock lk(mu_);
  for (auto& f : faults_) {
    if (f.Times == 0) continue;
    if (!f.PathContains.empty() && path.find(f.PathContains) == std::string::npos) continue;
    if (f.Times > 0) f.Times--;
    return f;
  }
  return std::nullopt;
}

void BackupServer::AddFault(Fault f) {
  scrivel::MutexLock lk(mu_);
  faults_.push_back(std::move(f));
}

void BackupServer::ClearFaults() {
  scrivel::MutexLock lk(mu_);
  faults_.clear();
}

void BackupServer::SetConf(const std::string& apiKey, nlohmann::ordered_json doc) {
  scrivel::MutexLock lk(mu_);
  // handle() looks for a verbatim text first, so an old one would hide the new document.
  confTexts_.erase(apiKey);
  confs_[apiKey] = std::move(doc);
}

void BackupServer::SetConfText(const std::string& apiKey, std::string text) {
  scrivel::MutexLock lk(mu_);
  confs_.erase(apiKey);
  confTexts_[apiKey] = std::move(text);
}

nlohmann::ordered_json BackupServer::ReplicaSetConf(const std::string& rsId, const std::vector<std::string>& hosts,
                                                    int required, std::optional<Position> start) {
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const auto& h : hosts) {
    // The last colon separates the port: "db1:27017" gives "db1" and 27017. stoi throws if the
    // port is not a number.
    auto colon = h.rfind(':');
    members.push_back({{"hostname", h.substr(0, colon)}, {"port", std::stoi(h.substr(colon + 1))}});
  }
  nlohmann::ordered_json rs = {{"hosts", members}, {"sync", {{"required", required}}}};
  if (start) {
    rs["lastOplogSliceTimestamp"] = {{"t", start->T}, {"i", start->I}};
    rs["lastOplogHash"] = start->Hash;
  }
  nlohmann::ordered_json doc = {{"isPrimary", true}, {"replicaSets", {{rsId, rs}}}, {"clusters", nlohmann::ordered_json::array()}};
  return doc;
}

// Works on a copy, so the stored document stays as the test set it and the state is added afresh
// for each request.
nlohmann::ordered_json BackupServer::confWithState(nlohmann::ordered_json doc) const {
  auto apply = [this](nlohmann::ordered_json& source, const std::string& rsId) REQUIRES(mu_) {
    // This comes before the early return below: a registered sync resets "required" even if no
    // oplog slice has arrived for that replica set.
    if (syncedRs_.contains(rsId) && source.is_object() && source.contains("sync") && source["sync"].is_object())
      source["sync"]["required"] = 0;
    auto it = lastOplog_.find(rsId);
    if (it == lastOplog_.end() || !source.is_object()) return;
    source["lastOplogSliceTimestamp"] = {{"t", it->second.T}, {"i", it->second.I}};
    source["lastOplogHash"] = it->second.Hash;
  };
  if (doc.contains("replicaSets") && doc["replicaSets"].is_object()) {
    for (auto& [id, rs] : doc["replicaSets"].items()) apply(rs, id);
  }
  // Sources in a cluster name their replica set in "rsId", whereas above it is the object's key.
  // Parts of an unexpected shape are passed over, so a test can serve odd documents.
  if (doc.contains("clusters") && doc["clusters"].is_array()) {
    for (auto& cluster : doc["clusters"]) {
      for (const char* list : {"configs", "shards"}) {
        if (!cluster.is_object() || !cluster.contains(list) || !cluster[list].is_array()) continue;
        for (auto& source : cluster[list]) {
          if (source.is_object() && source.contains("rsId") && source["rsId"].is_string()) {
            apply(source, source["rsId"].get<std::string>());
          }
        }
      }
    }
  }
  return doc;
}

void BackupServer::SetNextSyncId(nlohmann::json id) {
  scrivel::MutexLock lk(mu_);
  nextSyncId_ = std::move(id);
}

void BackupServer::SetMissingDocs(const std::string& syncId, const vexno::Document& list, std::string fetchId) {
  // compressBound gives the largest size the output can need; compress2 then sets `cap` to the
  // size used, and the buffer is cut to it. The work is done before the lock is taken.
  uLongf cap = compressBound(list.size());
  std::vector<uint8_t> out(cap);
  compress2(out.data(), &cap, list.data(), list.size(), Z_BEST_SPEED);
  out.resize(cap);
  scrivel::MutexLock lk(mu_);
  missing_[syncId] = Missing{std::move(out), std::move(fetchId)};
}

void BackupServer::SetNextClustershotId(std::string id) {
  scrivel::MutexLock lk(mu_);
  nextClustershotId_ = std::move(id);
}

// Segments are the group, one that is not looked at, the name, the API key and then the values.
// Endpoints are matched as "group/name"; what matches none gets a 404.
BackupServer::Reply BackupServer::handle(const RecordedRequest& req, const std::string& body) {
  auto segs = split(std::string_view(req.Path).substr(std::min<size_t>(req.Path.size(), 8)), '/');
  if (!req.Path.starts_with("/backup/") || segs.size() < 3) return {404, errorBody("unknown endpoint " + req.Path)};
  const std::string& group = segs[0];
  if (group == "conf" && segs.size() == 3 && req.Method == "GET") {
    // Must come before the lock, since it takes mu_ itself and the checker needs mu_ to make
    // progress.
    DrainChecks();
    scrivel::MutexLock lk(mu_);
    if (auto t = confTexts_.find(req.ApiKey); t != confTexts_.end()) return {200, t->second};
    auto c = confs_.find(req.ApiKey);
    if (c == confs_.end()) return {404, errorBody("unknown API key")};
    return {200, confWithState(c->second).dump()};
  }
  if (segs.size() < 4) return {404, errorBody("unknown endpoint " + req.Path)};
  const std::string& name = segs[2];
  // Exactly four segments leave this empty, so the branches below test its size before they index
  // it.
  std::vector<std::string> values(segs.begin() + 4, segs.end());
  auto endpoint = group + "/" + name;
  if (options_.AckThenCheck && req.Method == "PUT") {
    if (endpoint == "oplog/slice") return queueCheck(SliceKind::Oplog, req, body, std::move(values));
    if (endpoint == "sync/slice") return queueCheck(SliceKind::Sync, req, body, std::move(values));
    if (endpoint == "sync/missingDocsSlice") return queueCheck(SliceKind::Fetch, req, body, std::move(values));
  }
  if (endpoint == "oplog/slice" && req.Method == "PUT") return handleSlice(SliceKind::Oplog, req, body, values);
  if (endpoint == "sync/slice" && req.Method == "PUT") return handleSlice(SliceKind::Sync, req, body, values);
  if (endpoint == "sync/missingDocsSlice" && req.Method == "PUT") return handleSlice(SliceKind::Fetch, req, body, values);
  if (endpoint == "sync/start" && req.Method == "POST") {
    scrivel::MutexLock lk(mu_);
    nlohmann::json id = nextSyncId_ ? *nextSyncId_ : nlohmann::json(vexno::ObjectId::New().Hex());
    // A scripted id serves one registration; the next gets a fresh one unless the test sets
    // another.
    nextSyncId_.reset();
    SyncRecord rec;
    rec.RsId = values.empty() ? "" : values[0];
    // Slices name the sync in their URL, where an id is text. A scripted number 7 is therefore
    // kept as "7", while the reply returns it as the number.
    rec.SyncId = id.is_string() ? id.get<std::string>() : id.dump();
    rec.Start = values.size() > 1 ? values[1] : "";
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing;
    // MetaBody still has the bytes.
    rec.Meta = nlohmann::json::parse(body, nullptr, false);
    rec.MetaBody = body;
    summary_.SyncsStarted++;
    if (options_.SyncModel) syncedRs_.insert(rec.RsId);
    syncs_.push_back(std::move(rec));
    return {200, nlohmann::json{{"status", "OK"}, {"syncId", id}}.dump()};
  }
  if (endpoint == "sync/end" && req.Method == "POST") {
    scrivel::MutexLock lk(mu_);
    for (auto& s : syncs_) {
      // A repeated end finds the record closed, so it neither overwrites the end nor counts twice.
      // The reply is "OK" either way.
      if (values.size() >= 3 && s.SyncId == values[1] && !s.End) {
        s.End = values[2];
        summary_.SyncsEnded++;
      }
    }
    return {200, okBody()};
  }
  if (endpoint == "sync/startMissingDocs" && req.Method == "POST") {
    scrivel::MutexLock lk(mu_);
    std::string syncId = values.empty() ? "" : values[0];
    Missing m;
    if (auto it = missing_.find(syncId); it != missing_.end()) {
      m = it->second;
    } else {
      // With no list set for this sync, the client gets a compressed empty document, meaning that
      // nothing is missing.
      vexno::Document empty;
      uLongf cap = compressBound(empty.size());
      m.zlib.resize(cap);
      compress2(m.zlib.data(), &cap, empty.data(), empty.size(), Z_BEST_SPEED);
      m.zlib.resize(cap);
    }
    // The counter is raised before use, so the first generated id is "fetch1".
    std::string fetchId = m.fetchId.empty() ? "fetch" + std::to_string(++counter_) : m.fetchId;
    fetches_.push_back(FetchRecord{syncId, fetchId, values.size() > 1 ? values[1] : "", {}, {}, std::nullopt});
    return {200, nlohmann::json{{"status", "OK"}, {"missingDocsId", fetchId}, {"missingDocs", m.zlib}}.dump()};
  }
  if (endpoint == "sync/endMissingDocs" && req.Method == "POST") {
    scrivel::MutexLock lk(mu_);
    FetchRecord* rec = nullptr;
    for (auto& f : fetches_)
      if (values.size() >= 4 && f.SyncId == values[0] && f.FetchId == values[1]) rec = &f;
    if (options_.FetchModel && (!rec || rec->End)) return {200, errorBody("no such fetch under way")};
    // A record is found only when there are at least four values, so these two exist.
    if (rec) rec->End = values[2] + "/" + values[3];
    return {200, okBody()};
  }
  if (endpoint == "clustershot/start" && req.Method == "POST") {
    scrivel::MutexLock lk(mu_);
    std::string id = nextClustershotId_ ? *nextClustershotId_ : vexno::ObjectId::New().Hex();
    nextClustershotId_.reset();
    return {200, nlohmann::json{{"status", "OK"}, {"clustershotId", id}}.dump()};
  }
  if (endpoint == "agentlog/log" && req.Method == "POST") {
    auto form = parseForm(body);
    ShippedLog log;
    // Looking up an absent field gives an empty string, which does not parse, so a missing
    // timestamp is stored as -1.
    log.Timestamp = parseInt(form["timestamp"]).value_or(-1);
    log.Level = form["level"];
    log.Thread = form["thread"];
    log.Logger = form["logger"];
    log.Message = form["message"];
    log.Throwable = form["throwable"];
    scrivel::MutexLock lk(mu_);
    logs_.push_back(std::move(log));
    summary_.Logs++;
    return {200, okBody()};
  }
  // These endpoints change no state; besides the usual request record they just get an "OK".
  static const std::vector<std::string> kPlain = {"conf/resync", "rollback/unknownOplogID", "rollback/commonPointFound",
                                                  "clustershot/end", "clustershot/failed"};
  for (const auto& e : kPlain) {
    if (endpoint == e) return {200, okBody()};
  }
  return {404, errorBody("unknown endpoint " + req.Path)};
}

// The first failed check sets `reason`, and the later ones are skipped. A refusal is still an HTTP
// 200, with the error in the body. Decoding happens without the lock, so several serving threads
// can do it at once.
BackupServer::Reply BackupServer::handleSlice(SliceKind kind, const RecordedRequest& req, const std::string& body,
                                              const std::vector<std::string>& values) {
  ReceivedSlice s;
  s.Kind = kind;
  s.Values = values;
  s.CompressedBytes = body.size();
  for (const auto& kv : split(req.Query, '&')) {
    if (kv.starts_with("encoding=")) s.Encoding = kv.substr(9);
  }
  std::string reason;
  size_t expectValues = kind == SliceKind::Fetch ? 5 : 6;
  std::optional<int64_t> numDocs, unzipped;
  if (values.size() != expectValues) {
    reason = "wrong number of path values";
  } else {
    // Oplog slices give documents and unzipped size as their last two values. The other kinds end
    // with the document count: index 5 for sync, 4 for fetch.
    numDocs = parseInt(values[kind == SliceKind::Oplog ? 4 : expectValues - 1]);
    if (kind == SliceKind::Oplog) unzipped = parseInt(values[5]);
    if (!numDocs || (kind == SliceKind::Oplog && !unzipped)) reason = "bad counts in the URL";
  }
  if (reason.empty() && s.Encoding != "snappy") reason = "unknown encoding " + s.Encoding;
  std::string raw;
  if (reason.empty() && !snappy::Uncompress(body.data(), body.size(), &raw)) reason = "not a Snappy block";
  size_t docs = 0;
  std::optional<vexno::Document> last;
  if (reason.empty()) {
    s.UncompressedBytes = raw.size();
    size_t off = 0;
    while (off < raw.size()) {
      // The smallest BSON document is 5 bytes: a 4-byte length, which counts itself, and the zero
      // terminator.
      if (raw.size() - off < 5) {
        reason = "truncated document";
        break;
      }
      int32_t len = 0;
      // Documents follow each other without padding, so the length may be unaligned and is copied
      // out.
      std::memcpy(&len, raw.data() + off, 4);
      // A negative length fails the first test, before the cast could make it look huge. With 12
      // bytes left, a length of 20 fails the second.
      if (len < 5 || size_t(len) > raw.size() - off) {
        reason = "bad document length";
        break;
      }
      // The last document is parsed in full even when documents are not kept, because the oplog
      // check below needs its "ts" and "h".
      const bool lastOne = off + size_t(len) == raw.size();
      if (!options_.KeepSliceDocs && !lastOne) {
        // Documents that are not kept are only framed: length and
        // terminator (benchmarks; full validation costs a core).
        if (raw[off + size_t(len) - 1] != '\0') {
          reason = "malformed document: no terminator";
          break;
        }
        ++docs;
        off += size_t(len);
        continue;
      }
      auto doc = vexno::Document::FromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data() + off), size_t(len)));
      if (!doc) {
        reason = "malformed document: " + doc.error().Text();
        break;
      }
      // Copied here before the next line moves the document away.
      if (options_.KeepSliceDocs) s.Docs.push_back(*doc);
      last = std::move(*doc);
      ++docs;
      off += size_t(len);
    }
  }
  // An empty reason implies that the counts were parsed, so numDocs has a value.
  if (reason.empty() && int64_t(docs) != *numDocs) {
    reason = "numDocs " + std::to_string(*numDocs) + " but " + std::to_string(docs) + " documents";
  }
  if (reason.empty() && unzipped && int64_t(raw.size()) != *unzipped) {
    reason = "unzippedSize " + std::to_string(*unzipped) + " but " + std::to_string(raw.size()) + " bytes";
  }
  std::optional<Position> lastPos;
  if (reason.empty() && kind == SliceKind::Oplog) {
    lastPos = parsePosition(values[2]);
    auto hash = parseInt(values[3]);
    if (!lastPos || !hash || !parsePosition(values[1])) {
      reason = "bad positions in the URL";
    } else {
      lastPos->Hash = *hash;
      // A slice without documents has no last entry to compare, and the URL's position is taken as
      // it is.
      if (last) {
        auto ts = last->GetLast("ts");
        auto h = last->GetLast("h");
        bool tsOk = ts && ts->type() == vexno::Value::Type::Timestamp && ts->AsTimestamp().T() == lastPos->T &&
                    ts->AsTimestamp().I() == lastPos->I;
        bool hOk = h && h->type() == vexno::Value::Type::Int64 && h->AsInt64() == lastPos->Hash;
        if (!tsOk || !hOk) reason = "last position in the URL is not that of the last entry";
      }
    }
  }
  scrivel::MutexLock lk(mu_);
  // These two run last because they advance the expected slice number: a slice refused for its
  // content does not use up its number and can be sent again under it.
  if (reason.empty() && kind == SliceKind::Sync && options_.SyncModel) reason = checkSyncSlice(values);
  if (reason.empty() && kind == SliceKind::Fetch && options_.FetchModel) reason = checkFetchSlice(values);
  summary_.Slices++;
  if (!reason.empty()) {
    s.Rejected = true;
    s.RejectReason = reason;
    summary_.RejectedSlices++;
    // Refused slices are kept as well, with their reason, but add nothing to the entry and byte
    // totals.
    slices_.push_back(std::move(s));
    return {200, errorBody("rejected slice: " + reason)};
  }
  (kind == SliceKind::Oplog ? summary_.OplogSlices : kind == SliceKind::Sync ? summary_.SyncSlices : summary_.FetchSlices)++;
  summary_.Entries += docs;
  if (kind == SliceKind::Sync) summary_.SyncEntries += docs;
  summary_.CompressedBytes += s.CompressedBytes;
  summary_.UncompressedBytes += s.UncompressedBytes;
  // The latest accepted slice sets the position, even if an earlier one had a higher timestamp.
  // `lastPos` is set here, since an oplog slice without it was refused.
  if (kind == SliceKind::Oplog) lastOplog_[values[0]] = *lastPos;
  slices_.push_back(std::move(s));
  return {200, okBody()};
}

// Registration, replica set, start and end are tested before the number, and the number moves on
// only when the slice passes.
std::string BackupServer::checkSyncSlice(const std::vector<std::string>& values) {
  // values: replica set, sync id, namespace, start, slice number, documents.
  auto lower = [](std::string t) {
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  SyncRecord* rec = nullptr;
  for (auto& s : syncs_)
    if (lower(s.SyncId) == lower(values[1])) rec = &s;
  if (!rec) return "unknown sync id " + values[1];
  if (rec->RsId != values[0]) return "sync " + values[1] + " belongs to " + rec->RsId;
  if (rec->Start != values[3]) return "start " + values[3] + " but the sync started at " + rec->Start;
  if (rec->End) return "slice after the sync's end";
  auto num = parseInt(values[4]);
  // A namespace seen for the first time is inserted with 0. After slices 0 and 1 the expected
  // number is 2, so both a repeated 1 and a skipped-ahead 3 are refused.
  int64_t& next = rec->NextSlice[values[2]];
  if (!num || *num != next) return "slice number " + values[4] + " but expected " + std::to_string(next);
  ++next;
  return "";
}

// Returns a copy made under the lock, so the test can walk it while requests keep arriving.
std::vector<RecordedRequest> BackupServer::Requests() const {
  scrivel::MutexLock lk(mu_);
  return requests_;
}

std::vector<ReceivedSlice> BackupServer::Slices() const {
  scrivel::MutexLock lk(mu_);
  return slices_;
}

std::vector<ShippedLog> BackupServer::Logs() const {
  scrivel::MutexLock lk(mu_);
  return logs_;
}

std::string BackupServer::checkFetchSlice(const std::vector<std::string>& values) {
  // values: sync id, fetch id, namespace, slice number, documents.
  FetchRecord* rec = nullptr;
  for (auto& f : fetches_)
    if (f.FetchId == values[1]) rec = &f;
  if (!rec) return "unknown fetch id " + values[1];
  if (rec->SyncId != values[0]) return "fetch " + values[1] + " belongs to sync " + rec->SyncId;
  if (rec->End) return "slice after the fetch's end";
  const std::string& ns = values[2];
  // Keeps namespaces in unbroken runs: slices for a, a, b pass, but another for a is refused,
  // because a already has a slice counter and is no longer the last namespace.
  if (rec->Namespaces.empty() || rec->Namespaces.back() != ns) {
    if (rec->NextSlice.contains(ns)) return "namespace " + ns + " resumed after " + rec->Namespaces.back();
    rec->Namespaces.push_back(ns);
  }
  auto num = parseInt(values[3]);
  int64_t& next = rec->NextSlice[ns];
  if (!num || *num != next) return "slice number " + values[3] + " but expected " + std::to_string(next);
  ++next;
  return "";
}

std::vector<FetchRecord> BackupServer::Fetches() const {
  scrivel::MutexLock lk(mu_);
  return fetches_;
}

std::vector<SyncRecord> BackupServer::Syncs() const {
  scrivel::MutexLock lk(mu_);
  return syncs_;
}

// None until an oplog slice of this replica set has been accepted; refused slices do not count.
std::optional<Position> BackupServer::LastOplog(const std::string& rsId) const {
  scrivel::MutexLock lk(mu_);
  auto it = lastOplog_.find(rsId);
  if (it == lastOplog_.end()) return std::nullopt;
  return it->second;
}

Summary BackupServer::GetSummary() const {
  scrivel::MutexLock lk(mu_);
  return summary_;
}

// Clears just these three lists. Syncs, fetches, oplog positions and the summary's totals stay, so
// slices of a running sync are still checked against its registration.
void BackupServer::ClearRecords() {
  scrivel::MutexLock lk(mu_);
  requests_.clear();
  slices_.clear();
  logs_.clear();
}

}  // namespace testsupport
