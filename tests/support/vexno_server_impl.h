// The in-memory Vexno test server.
//
// Layout: a Store (databases, collections, the oplog, retried-write replies)
// shared by every member of a topology and guarded by one mutex; Members
// that each own a listening socket, their connections (one thread each) and
// their cursors; the command handlers, which run on the connection threads.
// Tailing getMores wait on the store's condition variable, which every
// append, rollback, stop and connection drop notifies.
//
// What a real server does and this one does not:
// - No storage engine, journal, indexes beyond the unique "_id" index, or
//   query planner: every query is a collection scan in natural order (a sort
//   on fields materialises the matches). Projections, hints, collations and
//   most aggregation stages are ignored or refused.
// - "_id" uniqueness compares the raw BSON value, so 1 (int32) and 1 (int64)
//   count as different keys.
// - Update operators: $set, $unset, $inc and $setOnInsert on top-level fields,
//   and replacement documents. Filters: equality, $eq $ne $gt $gte $lt $lte
//   $in $nin $exists, $and $or $nor, dotted paths.
// - By default an inserted document is stored exactly as sent, even with a
//   zero timestamp in its first fields (a real server stamps it with the
//   current oplog time; Options::stamp_zero_timestamps does that).
// - Members of a set share one store: there is no replication lag, no
//   election (SetPrimary chooses the primary), no rollback state of a member
//   (RollbackOplog rewrites the shared oplog), and write concerns are
//   acknowledged at once.
// - Retryable writes are answered from the first execution's reply when the
//   same lsid and txnNumber arrive again; transactions are not supported.
// - Cursors never time out; killCursors and exhaustion remove them.
// - Authentication: SCRAM-SHA-256 only (no SCRAM-SHA-1), one configured user
//   in "admin"; speculative authentication in the handshake is not answered,
//   so the client runs the ordinary conversation.
// - Compression is never negotiated; OP_COMPRESSED, legacy OP_GET_MORE and
//   other legacy opcodes close the connection.
//
// Where things are:
//   vexno_server.cc           public helpers, start-up and shutdown
//   vexno_server_net.cc       listeners, connection threads, the wire protocol
//   vexno_server_dispatch.cc  the command table, authentication, fault injection
//   vexno_server_faults.cc    scripted failures, delays and observed commands
//   vexno_server_topology.cc  members, the primary, the handshake and status
//   vexno_server_store.cc     the catalog, the oplog, retried writes, direct access
//   vexno_server_write.cc     insert, update and delete
//   vexno_server_cursor.cc    find, getMore, killCursors and the cursor registry
//   vexno_server_commands.cc  count, aggregate, listings, stats and DDL commands
//   vexno_server_match.cc     filters and updates over raw BSON
//   vexno_server_scram.cc     the SCRAM-SHA-256 conversation
//
// This header is private to those files.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "scrivel/mutex.h"
#include "tests/support/vexno_server.h"
#include "tests/support/vexno_server_internal.h"
#include "tests/support/vexno_server_match.h"
#include "tests/support/vexno_server_scram.h"

namespace vexno_test {
namespace internal {

// ---------------------------------------------------------------- error codes

constexpr int kBadValue = 2;
constexpr int kFailedToParse = 9;
constexpr int kUnauthorized = 13;
constexpr int kNamespaceNotFound = 26;
constexpr int kCursorNotFound = 43;
constexpr int kNamespaceExists = 48;
constexpr int kCommandNotFound = 59;
constexpr int kCappedPositionLost = 136;
constexpr int kQueryPlanKilled = 175;
constexpr int kCursorInUse = 292;
constexpr int kDuplicateKey = 11000;
constexpr int kNotWritablePrimary = 10107;
constexpr int kNotPrimaryNoSecondaryOk = 13435;

inline const char* CodeName(int code) {
  switch (code) {
    case kBadValue: return "BadValue";
    case kFailedToParse: return "FailedToParse";
    case kUnauthorized: return "Unauthorized";
    case 18: return "AuthenticationFailed";
    case kNamespaceNotFound: return "NamespaceNotFound";
    case kCursorNotFound: return "CursorNotFound";
    case kNamespaceExists: return "NamespaceExists";
    case kCommandNotFound: return "CommandNotFound";
    case kCappedPositionLost: return "CappedPositionLost";
    case kQueryPlanKilled: return "QueryPlanKilled";
    case kCursorInUse: return "CursorInUse";
    case kDuplicateKey: return "DuplicateKey";
    case kNotWritablePrimary: return "NotWritablePrimary";
    case kNotPrimaryNoSecondaryOk: return "NotPrimaryNoSecondaryOk";
    default: return "";
  }
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------- store

struct Record {
  uint64_t id;      // record id: increasing, never reused
  uint64_t ts;      // the top-level "ts" timestamp, when has_ts
  bool has_ts;
  std::string doc;
};

// The raw value of an "_id" (type byte and value bytes): the key of the _id index.
inline std::string IdKey(const bson_iter_t& it) {
  std::string k(1, char(bson_iter_type(&it)));
  k.append(reinterpret_cast<const char*>(it.raw + it.d1), it.next_off - it.d1);
  return k;
}

inline std::optional<std::string> DocIdKey(const std::string& doc) {
  auto it = Raw::Of(doc).Get("_id");
  if (!it) return std::nullopt;
  return IdKey(*it);
}

struct Collection {
  std::string db, name;
  bool capped = false;
  int64_t max_bytes = 0;
  int64_t max_docs = 0;
  bool id_index = true;
  std::string options;  // creation options as stored in system.namespaces ("" when none)
  std::deque<Record> records;
  int64_t bytes = 0;
  std::unordered_map<std::string, uint64_t> ids;  // _id key -> record id
  // Catalog collections: the string under their lookup field ("name" of
  // system.namespaces, "ns" of system.indexes) -> record ids, so that a
  // lookup by name costs no scan.
  std::unordered_multimap<std::string, uint64_t> keyed;

  std::string ns() const { return db + "." + name; }
  // The lookup field of a catalog collection; null for any other.
  const char* KeyField() const {
    if (name == "system.namespaces") return "name";
    if (name == "system.indexes") return "ns";
    return nullptr;
  }
  static std::optional<std::string> KeyOf(const char* field, const std::string& doc) {
    auto it = Raw::Of(doc).Get(field);
    if (!it || !BSON_ITER_HOLDS_UTF8(&*it)) return std::nullopt;
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&*it, &len);
    return std::string(s, len);
  }
  // Index of the record with id >= `id`.
  size_t LowerBound(uint64_t id) const {
    return size_t(std::lower_bound(records.begin(), records.end(), id,
                                   [](const Record& r, uint64_t v) { return r.id < v; }) -
                  records.begin());
  }
  std::optional<size_t> Find(uint64_t id) const {
    size_t i = LowerBound(id);
    if (i < records.size() && records[i].id == id) return i;
    return std::nullopt;
  }
  void EraseAt(size_t i) {
    bytes -= int64_t(records[i].doc.size());
    if (id_index)
      if (auto k = DocIdKey(records[i].doc)) ids.erase(*k);
    if (const char* f = KeyField())
      if (auto k = KeyOf(f, records[i].doc)) {
        auto [b, e] = keyed.equal_range(*k);
        for (auto it = b; it != e; ++it)
          if (it->second == records[i].id) {
            keyed.erase(it);
            break;
          }
      }
    records.erase(records.begin() + ptrdiff_t(i));
  }
};

inline Record MakeRecord(uint64_t id, std::string doc) {
  Record r{id, 0, false, std::move(doc)};
  bson_iter_t it;
  if (bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(r.doc.data()), r.doc.size()) &&
      bson_iter_find(&it, "ts") && BSON_ITER_HOLDS_TIMESTAMP(&it)) {
    uint32_t t, i;
    bson_iter_timestamp(&it, &t, &i);
    r.ts = (uint64_t(t) << 32) | i;
    r.has_ts = true;
  }
  return r;
}

struct Store {
  scrivel::Mutex mu;
  scrivel::CondVar cv;                 // appends, rollbacks, stops, drops
  uint64_t change GUARDED_BY(mu) = 0;  // bumped whenever waiters should look again
  std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>> dbs GUARDED_BY(mu);
  uint64_t next_record GUARDED_BY(mu) = 1;
  uint64_t last_ts GUARDED_BY(mu) = 0;
  std::mt19937_64 rng GUARDED_BY(mu){std::random_device{}()};
  // Retryable writes: lsid bytes -> (txnNumber, reply bytes).
  std::map<std::string, std::pair<int64_t, std::string>> retried GUARDED_BY(mu);

  void Notify() REQUIRES(mu) {
    ++change;
    cv.NotifyAll();
  }
};

// ---------------------------------------------------------------- cursors

struct Cursor {
  int64_t id = 0;
  std::string db, coll;
  std::shared_ptr<const Matcher> matcher;
  bool tailable = false, await_data = false, reverse = false;
  bool positioned = false;  // `pos` holds the last record examined
  uint64_t pos = 0;
  int64_t skip = 0;
  int64_t remaining = -1;  // documents still allowed by the limit; -1: no limit
  bool materialized = false;
  std::vector<std::string> results;
  size_t next = 0;
  bool in_use = false;
  // When a batch was last handed out (for the idle time-out).
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

// Appends documents as the elements of a BSON array into a raw buffer.
class BatchWriter {
 public:
  explicit BatchWriter(std::string* out, int64_t max_bytes) : out_(out), max_(max_bytes) {}
  // True when the document was added; false when the batch is full.
  bool Add(const std::string& doc) {
    char key[16];
    int klen = 0;
    for (uint32_t v = uint32_t(count_);; v /= 10) {
      key[klen++] = char('0' + v % 10);
      if (v < 10) break;
    }
    std::reverse(key, key + klen);
    key[klen] = '\0';
    int64_t elem = 1 + klen + 1 + int64_t(doc.size());
    if (count_ > 0 && bytes_ + elem > max_) return false;
    out_->push_back('\x03');
    out_->append(key, size_t(klen) + 1);
    out_->append(doc);
    bytes_ += elem;
    ++count_;
    return true;
  }
  int count() const { return count_; }
  bool Full() const { return bytes_ >= max_; }

 private:
  std::string* out_;
  int64_t max_;
  int64_t bytes_ = 0;
  int count_ = 0;
};

inline void PutLE32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
}
inline void AppendLE32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(char((v >> (8 * i)) & 0xff));
}
inline void AppendLE64(std::string* s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s->push_back(char((v >> (8 * i)) & 0xff));
}

// ---------------------------------------------------------------- replies

struct Reply {
  std::string body;    // one BSON document
  bool close = false;  // close the connection instead of replying
  bool none = false;   // no reply (moreToCome)
  static Reply Close() {
    Reply r;
    r.close = true;
    return r;
  }
};

inline Reply FromBson(bson_t* b) {
  Reply r;
  r.body = internal::ToBytes(b);
  return r;
}

inline Reply Ok(bson_t* b = nullptr) {
  BsonPtr own;
  if (!b) {
    own = NewBson();
    b = own.get();
  }
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  return FromBson(b);
}

inline Reply Error(int code, std::string_view errmsg) {
  if (code == 0) code = 1;  // a zero code aborts the client library
  auto b = NewBson();
  BSON_APPEND_DOUBLE(b.get(), "ok", 0.0);
  AppendStr(b.get(), "errmsg", errmsg.empty() ? std::string_view("error") : errmsg);
  BSON_APPEND_INT32(b.get(), "code", code);
  const char* name = CodeName(code);
  if (*name) BSON_APPEND_UTF8(b.get(), "codeName", name);
  return FromBson(b.get());
}

struct CmdError {
  int code;
  std::string errmsg;
};

// ---------------------------------------------------------------- members

struct Conn {
  std::mutex mu;  // guards fd against close/shutdown races
  int fd = -1;
  std::atomic<bool> closing{false};
  std::atomic<bool> done{false};
  std::thread thread;
  int32_t id = 0;
  bool authenticated = false;
  std::unique_ptr<internal::ScramServer> scram;
  bool scram_skip_empty = false;
  // Reused reply buffer: cursor batches of up to 16 MiB are built here so
  // that each batch does not map fresh pages.
  std::string scratch;

  void Shutdown() {
    closing = true;
    std::lock_guard l(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

struct Member {
  int index = 0;
  std::string name;
  std::atomic<uint16_t> port{0};
  int listen_fd = -1;
  std::atomic<bool> running{false};
  std::thread acceptor;
  scrivel::Mutex mu;
  std::list<std::unique_ptr<Conn>> conns GUARDED_BY(mu);
  std::map<int64_t, std::shared_ptr<Cursor>> cursors GUARDED_BY(mu);
};

// A parsed request.
struct Request {
  Member* member = nullptr;
  Conn* conn = nullptr;
  std::string name;   // command name as sent
  std::string lname;  // lower case
  std::string db;
  Raw body;
  std::map<std::string, std::vector<Raw>> sequences;
  bool secondary_ok = false;
  bool legacy = false;

  std::optional<bson_iter_t> Get(std::string_view k) const { return body.Get(k); }
  // The collection named by the command's first value (a string).
  std::string Coll() const {
    bson_iter_t it;
    if (!body.Iter(&it) || !bson_iter_next(&it) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
    return bson_iter_utf8(&it, nullptr);
  }
  // Documents given as a body array or as a document sequence.
  std::vector<Raw> Docs(const std::string& key) const {
    if (auto s = sequences.find(key); s != sequences.end()) return s->second;
    std::vector<Raw> out;
    auto it = Get(key);
    if (!it || !BSON_ITER_HOLDS_ARRAY(&*it)) return out;
    bson_iter_t arr;
    bson_iter_recurse(&*it, &arr);
    while (bson_iter_next(&arr))
      if (BSON_ITER_HOLDS_DOCUMENT(&arr)) out.push_back(SubDocument(arr));
    return out;
  }
};

constexpr uint32_t kMaxMessage = 48000000;

}  // namespace internal

using internal::AppendLE32;
using internal::AppendLE64;
using internal::AppendRaw;
using internal::AppendStr;
using internal::AsBool;
using internal::AsInt;
using internal::AsString;
using internal::BatchWriter;
using internal::BsonPtr;
using internal::CmdError;
using internal::CodeName;
using internal::Collection;
using internal::Conn;
using internal::Cursor;
using internal::DocIdKey;
using internal::Error;
using internal::FromBson;
using internal::IdKey;
using internal::Lower;
using internal::MakeRecord;
using internal::Matcher;
using internal::Member;
using internal::NewBson;
using internal::Ok;
using internal::PutLE32;
using internal::Raw;
using internal::Record;
using internal::Reply;
using internal::Request;
using internal::Store;
using internal::SubDocument;

using internal::kBadValue;
using internal::kFailedToParse;
using internal::kUnauthorized;
using internal::kNamespaceNotFound;
using internal::kCursorNotFound;
using internal::kNamespaceExists;
using internal::kCommandNotFound;
using internal::kCappedPositionLost;
using internal::kQueryPlanKilled;
using internal::kCursorInUse;
using internal::kDuplicateKey;
using internal::kNotWritablePrimary;
using internal::kNotPrimaryNoSecondaryOk;
using internal::kMaxMessage;

struct Server::Impl {
  Options opts;
  Store store;
  std::vector<std::unique_ptr<Member>> members;
  std::atomic<int> primary{0};
  std::atomic<int32_t> next_conn_id{1};

  mutable scrivel::Mutex obs_mu;
  std::map<std::string, int64_t> counts GUARDED_BY(obs_mu);
  std::deque<ReceivedCommand> recent GUARDED_BY(obs_mu);
  std::vector<FailSpec> failures GUARDED_BY(obs_mu);
  std::map<std::string, std::chrono::milliseconds> delays GUARDED_BY(obs_mu);

  std::string oplog_db = "local";
  std::string oplog_coll;  // "" for the router

  ~Impl();

  // ---- topology ----
  bool IsSet() const { return opts.topology == Topology::kReplicaSet; }
  bool Writable(const Member& m) const { return !IsSet() || primary.load() == m.index; }
  std::string Address(int i) const { return "127.0.0.1:" + std::to_string(members[size_t(i)]->port.load()); }

  // ---- listeners ----
  std::expected<void, std::string> Listen(Member& m);
  void AcceptLoop(Member& m);
  void Stop(Member& m);
  void Drop(Member& m);
  void WakeAll();

  // ---- connection loop ----
  void Serve(Member& m, Conn& c);
  Reply HandleMsg(Member& m, Conn& c, const uint8_t* p, size_t n);
  Reply HandleQuery(Member& m, Conn& c, const uint8_t* p, size_t n);

  // ---- observation and faults ----
  std::optional<FailSpec> TakeFailure(const std::string& lname, const std::string& ns) EXCLUDES(obs_mu);
  void Observe(const Request& req) EXCLUDES(obs_mu);

  // ---- dispatch ----
  Reply Dispatch(Request& req);
  Reply Execute(Request& req);
  std::optional<Reply> CheckRead(const Request& req);
  std::optional<Reply> CheckWrite(const Request& req);

  // ---- handshake and authentication ----
  Reply Hello(const Request& req);
  Reply BuildInfo();
  Reply Sasl(Request& req);

  // ---- catalog ----
  Collection* FindColl(const std::string& db, const std::string& name) REQUIRES(store.mu);
  void AppendRecord(Collection& c, std::string doc) REQUIRES(store.mu);
  void CatalogAdd(const std::string& db, const std::string& coll, const std::string& options, bool id_index)
      REQUIRES(store.mu);
  void CatalogRemove(const std::string& db, const std::string& coll) REQUIRES(store.mu);
  static bool IsCatalog(const std::string& name) { return name == "system.namespaces" || name == "system.indexes"; }
  std::expected<Collection*, CmdError> CreateLocked(const std::string& db, const std::string& name, bool capped,
                                                    int64_t max_bytes, int64_t max_docs, const std::string& options)
      REQUIRES(store.mu);
  std::expected<Collection*, CmdError> GetOrCreate(const std::string& db, const std::string& name) REQUIRES(store.mu);
  bool DropLocked(const std::string& db, const std::string& name) REQUIRES(store.mu);

  // ---- oplog ----
  uint64_t NextTsLocked() REQUIRES(store.mu);
  int64_t RandomHash() REQUIRES(store.mu) { return int64_t(store.rng()); }
  Collection* Oplog() REQUIRES(store.mu) { return oplog_coll.empty() ? nullptr : FindColl(oplog_db, oplog_coll); }
  void LogWriteLocked(std::string_view op, const std::string& ns, const std::string& o,
                      const std::optional<std::string>& o2 = std::nullopt) REQUIRES(store.mu);
  // Inserts one document (the store lock held). `stored` receives the bytes.
  std::optional<CmdError> InsertLocked(const std::string& db, const std::string& name, Raw doc, std::string* stored)
      REQUIRES(store.mu);
  // Replaces a Timestamp(0, 0) in the first or second field, in place.
  void StampZeroTimestamp(std::string* doc) REQUIRES(store.mu);
  static std::string ValueJson(const bson_iter_t& v);

  // ---- retryable writes ----
  std::optional<std::string> RetryKey(const Request& req);
  std::optional<Reply> Retried(const Request& req) REQUIRES(store.mu);
  void RememberReply(const Request& req, const Reply& r) REQUIRES(store.mu);

  // ---- write commands ----
  static void AppendWriteErrors(bson_t* b, const std::vector<std::pair<int, CmdError>>& errs);
  Reply Insert(const Request& req);
  // Indices of the records matching `m`, using the _id index for {_id: X}.
  std::vector<size_t> MatchIndices(Collection& c, const Matcher& m, Raw filter, bool multi) REQUIRES(store.mu);
  Reply Update(const Request& req);
  std::optional<CmdError> UpdateOne(const std::string& db, const std::string& name, Raw spec, int index, int64_t* n,
                                    int64_t* modified, std::vector<std::pair<int, std::string>>* upserted)
      REQUIRES(store.mu);
  Reply Delete(const Request& req);

  // ---- cursors ----
  struct SortKey {
    std::string field;
    int dir;
  };
  // Fills one batch from the cursor (the store lock held). Returns an error,
  // or whether the cursor is exhausted.
  std::expected<bool, CmdError> Fill(Cursor& cur, int64_t max_docs, BatchWriter& w) REQUIRES(store.mu);
  // Body of a cursor reply: {cursor: {<batch>: [...], id, ns}, ok: 1}.
  static std::string CursorReply(const std::string& batch_key, std::string&& array_body, int64_t id,
                                 const std::string& ns);
  static std::string CursorReplyPrefix(const std::string& batch_key, Conn* conn);
  // Registers `cur` under a new random id on member `m`.
  static int64_t RegisterCursor(Member& m, const std::shared_ptr<Cursor>& cur);
  // Runs the first batch of `cur` and registers it when it stays open.
  Reply FirstBatch(const Request& req, std::shared_ptr<Cursor> cur, int64_t batch_size, bool single_batch,
                   const std::string& ns);
  Reply Find(const Request& req);
  void Materialize(Cursor& cur, const std::vector<SortKey>& sort);
  // A find whose filter is one equality on "_id" (collections with the _id
  // index) or on a catalog collection's lookup field is answered from the
  // index: the cursor gets the matching documents, in natural order. False
  // (the cursor untouched) for any other filter.
  bool IndexedFind(Cursor& cur, const std::string& filter);
  Reply GetMore(const Request& req);
  Reply KillCursors(const Request& req);

  // ---- other reads, statistics and catalog commands ----
  Reply Count(const Request& req);
  // Supports the pipelines a count sends: $match, $sort, $skip, $limit,
  // $group with a constant _id and {$sum: <number>} accumulators.
  Reply Aggregate(const Request& req);
  // Serves generated documents through a one-batch cursor reply.
  Reply ListReply(const Request& req, std::vector<std::string> docs, const std::string& ns);
  Reply ListDatabases(const Request& req);
  Reply ListCollections(const Request& req);
  Reply ListIndexes(const Request& req);
  Reply CollStats(const Request& req);
  Reply DbStats(const Request& req);
  Reply Create(const Request& req);
  Reply DropCmd(const Request& req);
  Reply DropDatabase(const Request& req);
  Reply CreateIndexes(const Request& req);

  // ---- status ----
  Reply ServerStatus(const Request& req);
  Reply ReplSetGetStatus(const Request& req);
};

}  // namespace vexno_test
