// BackupServer: a test stand-in for the backup server, on 127.0.0.1.
//
// Serves the configuration document a test sets (per API key), answers
// every endpoint of the backup protocol with "status" "OK" by default,
// records every request (method, raw path, raw query, headers, body) and
// keeps the server side of the protocol an end-to-end run needs:
//   - decodes every slice (one raw Snappy block, then concatenated BSON) and
//     rejects (status "ERROR") one whose counts or sizes disagree with its
//     URL;
//   - per replica set, the last oplog position received, handed back in
//     later configuration documents as lastOplogSliceTimestamp {t, i} and
//     lastOplogHash;
//   - sync ids for sync registrations, missing-document lists, snapshot ids;
//   - shipped log records, decoded.
// Faults are scripted per request path: another status, an HTTP error
// status, any reply body, a reply delayed (e.g. past the client's header
// time-out), a connection closed before any reply; each for the first N
// matching requests or for all.
//
// Optionally HTTPS, with a certificate made by MakeTestCertificate.
//
// Acknowledge-then-check mode (Options::AckThenCheck, for benchmarks that
// measure the client rather than this checker): a slice is answered "OK" as
// soon as its body is read, and checked afterwards on a checker thread of
// its own, in the order the slices arrived. Every check still runs; a slice
// that fails it is recorded as rejected (Slices(), Summary::RejectedSlices)
// and reported on standard error, since its sender was told "OK".
// DrainChecks() waits for the checks of every slice received so far; a
// configuration document is served only after them, so the positions it
// hands back are those of every slice acknowledged before it.
//
// Threads: requests are served on a pool of threads; every public method
// may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "scrivel/mutex.h"
#include "scrivel/task.h"
#include "vexno/bson.h"

namespace httplib {
class Server;
}

namespace testsupport {

struct RecordedRequest {
  std::string Method;
  std::string Path;   // as sent, percent-escapes intact
  std::string Query;  // as sent, after the first "?"
  std::string Target; // the request target as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string ApiKey;  // the path segment after the endpoint's path; "" when none
  int RemotePort = 0;  // the client's port: tells connections apart

  // The first value of header `name` (any case), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Fault {
  std::string PathContains;  // requests whose path contains this ("" = all)
  int Times = -1;            // how many matching requests it hits; -1: all
  std::optional<std::string> Body;       // the reply body (default: {"status":"OK"})
  std::optional<int> HttpStatus;         // the reply's HTTP status (default 200)
  std::chrono::milliseconds Delay{0};    // wait before replying
  // Send the headers and half the body at once, the rest after this pause.
  std::chrono::milliseconds BodyDelay{0};
  bool Close = false;                    // close the connection without a reply
  std::vector<std::pair<std::string, std::string>> Headers;  // added to the reply

  // Common faults.
  static Fault StatusNotOk(std::string pathContains, std::string status, std::string message, int times = -1);
  static Fault WithBody(std::string pathContains, std::string body, int httpStatus = 200, int times = -1);
  static Fault Delayed(std::string pathContains, std::chrono::milliseconds delay, int times = -1);
  static Fault Closed(std::string pathContains, int times = -1);
  static Fault Redirect(std::string pathContains, int httpStatus, std::string location, int times = -1);
};

enum class SliceKind { Oplog, Sync, Fetch };

struct ReceivedSlice {
  SliceKind Kind;
  std::vector<std::string> Values;  // the URL's path values after the API key
  std::string Encoding;
  size_t CompressedBytes = 0;
  size_t UncompressedBytes = 0;
  std::vector<vexno::Document> Docs;
  bool Rejected = false;
  std::string RejectReason;
};

struct ShippedLog {
  int64_t Timestamp = 0;
  std::string Level, Thread, Logger, Message, Throwable;
};

struct Position {
  uint32_t T = 0, I = 0;
  int64_t Hash = 0;
};

struct SyncRecord {
  std::string RsId;
  std::string SyncId;
  std::string Start;            // as in the URL
  nlohmann::json Meta;          // the request body, decoded
  std::string MetaBody;         // the request body, byte for byte
  // Next expected slice number per namespace (as in the URL).
  std::map<std::string, int64_t> NextSlice;
  std::optional<std::string> End;
};

// One missing-document fetch as the server saw it.
struct FetchRecord {
  std::string SyncId;
  std::string FetchId;
  std::string Start;                  // the registration's position, as in the URL
  std::vector<std::string> Namespaces;  // in the order their first slices came (escaped, as in the URL)
  std::map<std::string, int64_t> NextSlice;  // next expected slice number per namespace
  std::optional<std::string> End;     // "<position>/<hash>" of the end request
};

struct Summary {
  size_t Requests = 0;
  size_t Slices = 0, OplogSlices = 0, SyncSlices = 0, FetchSlices = 0, RejectedSlices = 0;
  size_t Entries = 0;
  size_t SyncEntries = 0;             // documents in accepted sync slices
  size_t SyncsStarted = 0, SyncsEnded = 0;
  size_t CompressedBytes = 0, UncompressedBytes = 0;
  size_t Logs = 0;
  // Acknowledge-then-check mode: slices acknowledged but not checked yet,
  // and the entries that the URLs of acknowledged slices announce.
  size_t Unchecked = 0, AckedEntries = 0;
  std::string String() const;
};

struct TestCertificate {
  std::string Dir, CertFile, KeyFile;
};
// Makes a self-signed certificate for 127.0.0.1 and localhost in `dir`.
[[nodiscard]] std::expected<TestCertificate, std::string> MakeTestCertificate(const std::string& dir);

class BackupServer {
 public:
  struct Options {
    int Port = 0;  // 0: chosen by the system
    std::string CertFile, KeyFile;  // both set: HTTPS
    // Keep each slice's documents for Slices(). When false (benchmarks), only
    // the last document of a slice is fully validated; the others are framed.
    bool KeepSliceDocs = true;
    bool RecordRequests = true;     // keep every request for Requests()
    bool AckThenCheck = false;      // answer slices before checking them
    // The sync model (opt-in: tests that script "required" or push slices
    // of unregistered syncs keep it off): a registered sync turns its
    // replica set's sync "required" back to 0 in later configuration
    // documents, as the real server does once it has a sync under way, and
    // every sync slice is checked against its registration (known sync id
    // of that replica set, the same start, numbers from 0 without gaps per
    // namespace, none after the end).
    bool SyncModel = false;
    // The fetch model (opt-in, for the same reason): every fetch slice is
    // checked against its registration (a fetch id registered for that sync
    // id, numbers from 0 without gaps per namespace, one namespace after the
    // other, none after the end), and an end request for an unknown or
    // already ended fetch is refused.
    bool FetchModel = false;
  };

  explicit BackupServer(Options options);
  BackupServer() : BackupServer(Options{}) {}
  ~BackupServer();
  BackupServer(const BackupServer&) = delete;
  BackupServer& operator=(const BackupServer&) = delete;

  // Binds 127.0.0.1 and starts serving; returns the failure's text.
  std::string Start();
  // Stops serving; waits for the serving threads. Idempotent.
  void Stop() EXCLUDES(mu_);

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the server address as the settings file gives it.
  std::string Address() const;

  // The configuration document for `apiKey`. Before it is served, every
  // replica set, config server and shard whose oplog slices were received
  // gets the last position as lastOplogSliceTimestamp and lastOplogHash.
  void SetConf(const std::string& apiKey, nlohmann::ordered_json doc) EXCLUDES(mu_);
  // A reply body served verbatim for `apiKey` (no state keys added).
  void SetConfText(const std::string& apiKey, std::string text) EXCLUDES(mu_);
  // A document with one replica set `rsId` on `hosts` ("host:port") and
  // sync "required" `required` (0 tails the oplog), starting after `start`
  // when given.
  static nlohmann::ordered_json ReplicaSetConf(const std::string& rsId, const std::vector<std::string>& hosts,
                                               int required = 0, std::optional<Position> start = std::nullopt);

  void AddFault(Fault f) EXCLUDES(mu_);
  void ClearFaults() EXCLUDES(mu_);

  // The "syncId" the next sync registration gets (default: a new id).
  void SetNextSyncId(nlohmann::json id) EXCLUDES(mu_);
  // The missing-document list served for `syncId`: a BSON document mapping
  // namespaces to arrays of ids, sent zlib-compressed as a byte array.
  void SetMissingDocs(const std::string& syncId, const vexno::Document& list, std::string fetchId = "") EXCLUDES(mu_);
  // The "clustershotId" of the next snapshot registration.
  void SetNextClustershotId(std::string id) EXCLUDES(mu_);

  std::vector<RecordedRequest> Requests() const EXCLUDES(mu_);
  std::vector<ReceivedSlice> Slices() const EXCLUDES(mu_);
  std::vector<ShippedLog> Logs() const EXCLUDES(mu_);
  std::vector<SyncRecord> Syncs() const EXCLUDES(mu_);
  std::vector<FetchRecord> Fetches() const EXCLUDES(mu_);
  std::optional<Position> LastOplog(const std::string& rsId) const EXCLUDES(mu_);
  Summary GetSummary() const EXCLUDES(mu_);
  void ClearRecords() EXCLUDES(mu_);

  // Acknowledge-then-check mode: waits until every slice received so far
  // has been checked (while checks are paused, until they resume). Returns
  // at once in the other mode.
  void DrainChecks() EXCLUDES(mu_);
  // Holds the checks back until ResumeChecks (slices are still answered),
  // so that a test can see a slice acknowledged before its check.
  void PauseChecks() EXCLUDES(mu_);
  void ResumeChecks() EXCLUDES(mu_);

  // Waits until `pred(*this)` holds or `timeout` passes; returns pred's last value.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // `pred` reads the server through its public methods: call it unlocked.
    while (!pred(*this)) {
      bool woken;
      {
        scrivel::MutexLock lk(mu_);
        woken = cv_.WaitUntil(mu_, deadline);
      }
      if (!woken) return pred(*this);
    }
    return true;
  }

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  Reply handle(const RecordedRequest& req, const std::string& body) EXCLUDES(mu_);
  Reply handleSlice(SliceKind kind, const RecordedRequest& req, const std::string& body,
                    const std::vector<std::string>& values) EXCLUDES(mu_);
  nlohmann::ordered_json confWithState(nlohmann::ordered_json doc) const REQUIRES(mu_);
  // The sync checks of an accepted slice: a registered sync id of that
  // replica set, its start, numbers from 0 without gaps per namespace, none
  // after the end. Returns the rejection's reason, or "".
  std::string checkSyncSlice(const std::vector<std::string>& values) REQUIRES(mu_);
  // The fetch checks of an accepted slice (FetchModel), as checkSyncSlice.
  std::string checkFetchSlice(const std::vector<std::string>& values) REQUIRES(mu_);
  Reply queueCheck(SliceKind kind, const RecordedRequest& req, const std::string& body,
                   std::vector<std::string> values) EXCLUDES(mu_);
  void runChecks() EXCLUDES(mu_);
  std::optional<Fault> takeFault(const std::string& path) EXCLUDES(mu_);
  void sleepUnlessStopped(std::chrono::milliseconds d) { (void)stop_.SleepFor(d); }

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  scrivel::StopFlag stop_;  // killed by Stop: ends the pauses of faults at once
  mutable scrivel::Mutex mu_;
  scrivel::CondVar cv_;  // notified on every request and every checked slice
  std::map<std::string, nlohmann::ordered_json> confs_ GUARDED_BY(mu_);
  std::map<std::string, std::string> confTexts_ GUARDED_BY(mu_);
  std::deque<Fault> faults_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::vector<ReceivedSlice> slices_ GUARDED_BY(mu_);
  std::vector<ShippedLog> logs_ GUARDED_BY(mu_);
  std::vector<SyncRecord> syncs_ GUARDED_BY(mu_);
  std::vector<FetchRecord> fetches_ GUARDED_BY(mu_);
  std::set<std::string> syncedRs_ GUARDED_BY(mu_);  // SyncModel: replica sets with a registered sync
  std::map<std::string, Position> lastOplog_ GUARDED_BY(mu_);
  std::optional<nlohmann::json> nextSyncId_ GUARDED_BY(mu_);
  struct Missing {
    std::vector<uint8_t> zlib;
    std::string fetchId;
  };
  std::map<std::string, Missing> missing_ GUARDED_BY(mu_);
  std::optional<std::string> nextClustershotId_ GUARDED_BY(mu_);
  uint64_t counter_ GUARDED_BY(mu_) = 0;
  Summary summary_ GUARDED_BY(mu_);

  // Acknowledge-then-check mode: slices waiting for their check, in arrival
  // order; the checker ends once checkerStop_ is set and the queue is empty.
  struct PendingCheck {
    SliceKind kind;
    RecordedRequest req;
    std::string body;
    std::vector<std::string> values;
  };
  std::deque<PendingCheck> pending_ GUARDED_BY(mu_);
  bool checksPaused_ GUARDED_BY(mu_) = false;
  bool checkerStop_ GUARDED_BY(mu_) = false;
  std::thread checker_;
};

}  // namespace testsupport
