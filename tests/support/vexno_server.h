// An in-memory Vexno server for tests: it speaks the wire protocol on
// 127.0.0.1 (legacy OP_QUERY handshake, OP_MSG with body and document
// sequence sections, OP_REPLY) so that the real client library can be driven
// against it, and it exposes a control API to shape data and inject faults.
//
// One Server is one topology: a replica set of N members that share a single
// store (one primary, the others secondaries that serve reads), a single
// config server whose oplog is local.oplog.$main, or a query router that
// holds a `config` database with `settings` and `locks`.
//
// Documents cross this API as raw BSON bytes (Bson): one well-formed BSON
// document per value. FromJson/ToJson convert to and from extended JSON.
//
// Thread safety: every method of Server may be called from any thread at any
// time, also while clients are connected. Each member accepts connections on
// its own thread and serves each connection on a thread of its own.
//
// What a real server does and this one does not is listed in
// vexno_server.cc (top comment).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexno_test {

// Raw bytes of one BSON document.
using Bson = std::string;

// Parses canonical or relaxed extended JSON into BSON bytes; an error text
// when the input is not one JSON object.
std::expected<Bson, std::string> FromJson(std::string_view json);
// Relaxed extended JSON of a document ("{}" for an empty or invalid one).
std::string ToJson(const Bson& doc);

// A BSON timestamp: seconds and increment.
struct Timestamp {
  uint32_t t = 0;
  uint32_t i = 0;
  uint64_t Value() const { return (uint64_t(t) << 32) | i; }
  static Timestamp FromValue(uint64_t v) { return {uint32_t(v >> 32), uint32_t(v)}; }
  auto operator<=>(const Timestamp& o) const { return Value() <=> o.Value(); }
  bool operator==(const Timestamp& o) const { return Value() == o.Value(); }
};

// Builds an oplog entry with the fields in the order a primary writes them:
// ts, t (int64 1), h, v (int32 2), op, ns, o, and o2 when `o2` is given.
Bson OplogEntry(Timestamp ts, int64_t h, std::string_view op, std::string_view ns, const Bson& o,
                const std::optional<Bson>& o2 = std::nullopt);

// Reads the "ts" (timestamp) and "h" (int64) fields of a document; none when
// either is missing or of another type.
std::optional<std::pair<Timestamp, int64_t>> OplogPosition(const Bson& doc);

enum class Topology {
  kReplicaSet,    // N members, hello carries setName/hosts/ismaster/secondary
  kConfigServer,  // one standalone member; oplog local.oplog.$main
  kRouter,        // one member answering hello with msg "isdbgrid"; config.settings, config.locks
};

struct Options {
  Topology topology = Topology::kReplicaSet;
  std::string set_name = "rs0";
  int members = 3;             // replica set only; 1..16
  int primary = 0;             // index of the initial primary (replica set); -1: none
  uint16_t base_port = 0;      // 0: every member binds an OS-picked port; else base_port + index
  int64_t oplog_max_bytes = int64_t(2) << 30;  // capped size of the oplog, in bytes of BSON
  int64_t oplog_max_docs = 0;  // document limit of the oplog; <= 0: none
  // Advertise logicalSessionTimeoutMinutes: the driver then sends lsid on every
  // command and txnNumber on writes to a replica set or router; a retried write
  // (same lsid and txnNumber) is answered from the first execution's reply.
  bool sessions = true;
  int max_wire_version = 13;
  // With a non-empty user every connection must authenticate (SCRAM-SHA-256
  // against "admin"; SCRAM-SHA-1 is refused) before any command but hello,
  // ping, buildInfo and endSessions. A failed login is {code 18,
  // "Authentication failed."}. The password never appears in a reply or log.
  std::string user;
  std::string password;
  // Upper bound of the documents' bytes in one reply batch.
  int64_t max_batch_bytes = 16 * 1024 * 1024;
  // Await time of a tailable getMore that carries no maxTimeMS.
  std::chrono::milliseconds default_await{1000};
  // A real server replaces a zero timestamp in the first or second field of
  // an inserted document by the current oplog time (so a token entry written
  // with "ts" 0 gets a real position and reaches oplog tails). Off: such
  // documents are stored exactly as sent.
  bool stamp_zero_timestamps = false;
  // A cursor not used for longer than this is dropped: its next getMore
  // fails with CursorNotFound (a real server reaps idle cursors after ten
  // minutes). 0: cursors never time out.
  std::chrono::milliseconds cursor_idle_timeout{0};
  // Print unknown commands on standard error.
  bool verbose = false;
};

// How an injected failure is answered.
enum class FailMode {
  kCommandError,  // {ok: 0, errmsg, code, codeName}
  kWriteError,    // {ok: 1, n: 0, writeErrors: [{index: 0, code, errmsg}]} (writes only)
  kCloseConnection,  // the connection is closed without a reply
  // The command runs, then the connection is closed without a reply (a
  // write that happened although the client saw a network error).
  kCloseAfterExecute,
  // The command runs; its reply then also carries writeConcernError {code,
  // errmsg} (writes only): a write that was applied but whose write concern
  // was not met.
  kWriteConcernError,
  // A find or getMore answered with an empty batch and cursor id 0: the
  // client's cursor ends without an error, as when a server drops it.
  kEndCursor,
};

struct FailSpec {
  std::string command;   // command name as sent, compared case-insensitively ("insert", "find", ...)
  std::string ns;        // "db.coll" to match only that namespace; empty: any
  int code = 8000;       // never 0: a zero code would abort the client
  std::string errmsg;    // the reply's errmsg, word for word
  FailMode mode = FailMode::kCommandError;
  int times = 1;         // how many matching commands fail; < 0: until ClearFailures
  int after = 0;         // matching commands let through before the first failure
};

// One command as received, for assertions on what a client sent.
struct ReceivedCommand {
  int member = 0;
  std::string name;  // first key of the command document
  std::string db;    // database ($db or the OP_QUERY namespace)
  Bson body;         // the command document with document sequences folded in as arrays
};

class Server {
 public:
  // Starts every member and returns once all of them listen; an error text
  // when a port cannot be bound or the options are invalid.
  static std::expected<std::unique_ptr<Server>, std::string> Start(const Options& options);
  // Stops all members, closes every connection and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Options& options() const;

  // ---- Members ----
  int MemberCount() const;
  // Port the member listens on (kept across StopMember/RestartMember).
  uint16_t Port(int member) const;
  // "127.0.0.1:<port>".
  std::string Address(int member) const;
  std::vector<std::string> Addresses() const;
  // "<set>-<i>" for set members, "config" or "router".
  std::string MemberName(int member) const;
  int Primary() const;  // -1 when no member is primary
  // Makes `member` the primary and the others secondaries (-1: no primary).
  // Hello replies change at once; open connections stay.
  void SetPrimary(int member);
  // Closes the member's listener and every connection to it; its cursors are
  // forgotten. Waiting getMores end at once. No-op when already stopped.
  void StopMember(int member);
  // Listens again on the same port. Error text when the port cannot be bound.
  std::expected<void, std::string> RestartMember(int member);
  bool IsRunning(int member) const;
  // Closes every client connection of every member (listeners stay).
  void DropConnections();
  void DropConnections(int member);

  // ---- Data ----
  // Full name of the oplog: "local.oplog.rs", or "local.oplog.$main" for a
  // config server. The router has no oplog (oplog calls then do nothing).
  std::string OplogNamespace() const;
  // Creates a collection (as the create command would); capped with
  // max_bytes > 0. `options` is stored in system.namespaces as given
  // (empty: built from the arguments). Error when it already exists.
  std::expected<void, std::string> CreateCollection(const std::string& db, const std::string& coll,
                                                    bool capped = false, int64_t max_bytes = 0,
                                                    int64_t max_docs = 0, const Bson& options = {});
  // Removes a collection with its catalog entries. False when it did not exist.
  bool DropCollection(const std::string& db, const std::string& coll);
  // Inserts like a client insert through the primary: an "_id" (ObjectId) is
  // put first when missing (not for capped collections), the collection is
  // created on first use, and an "i" entry is appended to the oplog unless
  // the database is "local". Returns the stored document.
  std::expected<Bson, std::string> Insert(const std::string& db, const std::string& coll, const Bson& doc);
  // Replaces the document with the same "_id" or inserts it (oplog "u" or "i").
  std::expected<Bson, std::string> Upsert(const std::string& db, const std::string& coll, const Bson& doc);
  // Appends a document to the oplog exactly as given, whatever
  // stamp_zero_timestamps says. Wakes tailing cursors.
  void AppendOplog(const Bson& entry);
  // Appends a no-op entry with the next timestamp and a random hash; `ts`/`h`
  // given explicitly when set. Returns the entry's (ts, h).
  std::pair<Timestamp, int64_t> AppendOplogEntry(std::optional<Timestamp> ts = std::nullopt,
                                                 std::optional<int64_t> h = std::nullopt,
                                                 const Bson& o = {});
  // Appends `n` insert-like entries of about `approx_bytes` bytes each with
  // increasing timestamps, under one lock and one wake-up (fast: for benchmarks).
  void GenerateOplog(int64_t n, int64_t approx_bytes = 300);
  // The timestamp the next automatic entry gets (strictly after every one so far).
  Timestamp NextTimestamp();
  // Rolls the oplog back: removes every entry whose ts is after `keep_through`
  // (entries with a zero ts are kept), then appends `divergent` as given.
  // Open cursors positioned on a removed entry fail with CappedPositionLost.
  // Returns the number of entries removed.
  int64_t RollbackOplog(Timestamp keep_through, const std::vector<Bson>& divergent = {});
  // Removes the `n` oldest entries of the oplog (as capping would). Returns how many were removed.
  int64_t TruncateOplog(int64_t n);
  // Removes the `n` oldest documents of any collection.
  int64_t TruncateCollection(const std::string& db, const std::string& coll, int64_t n);
  // Documents of a collection in natural order (empty when it does not exist).
  std::vector<Bson> ReadCollection(const std::string& db, const std::string& coll) const;
  std::vector<Bson> ReadOplog() const;
  int64_t CountDocuments(const std::string& db, const std::string& coll) const;
  bool CollectionExists(const std::string& db, const std::string& coll) const;
  // The newest oplog entry; none when the oplog is empty.
  std::optional<Bson> LastOplogEntry() const;

  // ---- Faults and observation ----
  // Fails the next matching command(s) as `spec` describes.
  void FailNext(const FailSpec& spec);
  // Shorthand: the next command `command` fails with {ok: 0, code, errmsg}.
  void FailNext(const std::string& command, int code, const std::string& errmsg);
  void ClearFailures();
  // Delays every reply to `command` by `delay` (0 removes the delay).
  void DelayCommand(const std::string& command, std::chrono::milliseconds delay);
  // Number of commands received with this name (case-insensitive), on all members.
  int64_t CommandCount(const std::string& command) const;
  std::map<std::string, int64_t> CommandCounts() const;
  // The most recent commands (up to 1000), oldest first; handshakes excluded.
  std::vector<ReceivedCommand> RecentCommands() const;
  void ResetObservations();
  // Number of cursors open on all members.
  int64_t OpenCursors() const;
  // Number of client connections currently open on all members.
  int64_t OpenConnections() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexno_test
