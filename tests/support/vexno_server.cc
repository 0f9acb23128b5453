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
#include "tests/support/vexno_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "tests/support/vexno_server_internal.h"
#include "tests/support/vexno_server_match.h"
#include "tests/support/vexno_server_scram.h"

namespace vexno_test {

using internal::AppendRaw;
using internal::AppendStr;
using internal::AsBool;
using internal::AsInt;
using internal::AsString;
using internal::BsonPtr;
using internal::Matcher;
using internal::NewBson;
using internal::Raw;
using internal::SubDocument;

// ---------------------------------------------------------------- public helpers

std::expected<Bson, std::string> FromJson(std::string_view json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), ssize_t(json.size()), &err);
  if (!b) return std::unexpected(std::string(err.message));
  Bson out = internal::ToBytes(b);
  bson_destroy(b);
  return out;
}

std::string ToJson(const Bson& doc) {
  bson_t b;
  if (doc.size() < 5 || !bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc.data()), doc.size()))
    return "{}";
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&b, &len);
  if (!s) return "{}";
  std::string out(s, len);
  bson_free(s);
  return out;
}

Bson OplogEntry(Timestamp ts, int64_t h, std::string_view op, std::string_view ns, const Bson& o,
                const std::optional<Bson>& o2) {
  bson_t b = BSON_INITIALIZER;
  bson_append_timestamp(&b, "ts", 2, ts.t, ts.i);
  bson_append_int64(&b, "t", 1, 1);
  bson_append_int64(&b, "h", 1, h);
  bson_append_int32(&b, "v", 1, 2);
  AppendStr(&b, "op", op);
  AppendStr(&b, "ns", ns);
  if (o.size() >= 5) AppendRaw(&b, "o", Raw::Of(o));
  else {
    bson_t empty = BSON_INITIALIZER;
    bson_append_document(&b, "o", 1, &empty);
  }
  if (o2) AppendRaw(&b, "o2", Raw::Of(*o2));
  Bson out = internal::ToBytes(&b);
  bson_destroy(&b);
  return out;
}

std::optional<std::pair<Timestamp, int64_t>> OplogPosition(const Bson& doc) {
  Raw r = Raw::Of(doc);
  auto ts = r.Get("ts");
  auto h = r.Get("h");
  if (!ts || !h || !BSON_ITER_HOLDS_TIMESTAMP(&*ts) || !BSON_ITER_HOLDS_INT64(&*h)) return std::nullopt;
  Timestamp t;
  bson_iter_timestamp(&*ts, &t.t, &t.i);
  return std::make_pair(t, bson_iter_int64(&*h));
}

namespace {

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

const char* CodeName(int code) {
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

std::string Lower(std::string_view s) {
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
std::string IdKey(const bson_iter_t& it) {
  std::string k(1, char(bson_iter_type(&it)));
  k.append(reinterpret_cast<const char*>(it.raw + it.d1), it.next_off - it.d1);
  return k;
}

std::optional<std::string> DocIdKey(const std::string& doc) {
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

  std::string ns() const { return db + "." + name; }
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
    records.erase(records.begin() + ptrdiff_t(i));
  }
};

Record MakeRecord(uint64_t id, std::string doc) {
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
  std::mutex mu;
  std::condition_variable cv;  // appends, rollbacks, stops, drops
  uint64_t change = 0;         // bumped (under mu) whenever waiters should look again
  std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>> dbs;
  uint64_t next_record = 1;
  uint64_t last_ts = 0;
  std::mt19937_64 rng{std::random_device{}()};
  // Retryable writes: lsid bytes -> (txnNumber, reply bytes).
  std::map<std::string, std::pair<int64_t, std::string>> retried;

  void Notify() {
    ++change;
    cv.notify_all();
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

void PutLE32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
}
void AppendLE32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(char((v >> (8 * i)) & 0xff));
}
void AppendLE64(std::string* s, uint64_t v) {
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

Reply FromBson(bson_t* b) {
  Reply r;
  r.body = internal::ToBytes(b);
  return r;
}

Reply Ok(bson_t* b = nullptr) {
  BsonPtr own;
  if (!b) {
    own = NewBson();
    b = own.get();
  }
  BSON_APPEND_DOUBLE(b, "ok", 1.0);
  return FromBson(b);
}

Reply Error(int code, std::string_view errmsg) {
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
  std::mutex mu;  // conns, cursors
  std::list<std::unique_ptr<Conn>> conns;
  std::map<int64_t, std::shared_ptr<Cursor>> cursors;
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

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& head, const std::string& body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  int idx = 0;
  while (idx < 2) {
    msghdr m{};
    m.msg_iov = iov + idx;
    m.msg_iovlen = size_t(2 - idx);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    size_t left = size_t(w);
    while (idx < 2 && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (idx < 2) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return true;
}

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr uint32_t kMaxMessage = 48000000;

int32_t GetLE32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

bool ValidDoc(const uint8_t* p, size_t avail, uint32_t* len) {
  if (avail < 5) return false;
  int32_t l = GetLE32(p);
  if (l < 5 || size_t(l) > avail || p[l - 1] != 0) return false;
  *len = uint32_t(l);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Impl

struct Server::Impl {
  Options opts;
  Store store;
  std::vector<std::unique_ptr<Member>> members;
  std::atomic<int> primary{0};
  std::atomic<int32_t> next_conn_id{1};

  mutable std::mutex obs_mu;
  std::map<std::string, int64_t> counts;
  std::deque<ReceivedCommand> recent;
  std::vector<FailSpec> failures;
  std::map<std::string, std::chrono::milliseconds> delays;

  std::string oplog_db = "local";
  std::string oplog_coll;  // "" for the router

  ~Impl() {
    for (auto& m : members) Stop(*m);
  }

  // ---- topology ----
  bool IsSet() const { return opts.topology == Topology::kReplicaSet; }
  bool Writable(const Member& m) const { return !IsSet() || primary.load() == m.index; }
  std::string Address(int i) const { return "127.0.0.1:" + std::to_string(members[size_t(i)]->port.load()); }

  // ---- listeners ----
  std::expected<void, std::string> Listen(Member& m) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m.port.load());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(m.port.load()) + ": " + e);
    }
    socklen_t al = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    m.port = ntohs(a.sin_port);
    m.listen_fd = fd;
    m.running = true;
    m.acceptor = std::thread([this, &m] { AcceptLoop(m); });
    return {};
  }

  void AcceptLoop(Member& m) {
    for (;;) {
      int fd = ::accept4(m.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (!m.running) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard l(m.mu);
      for (auto it = m.conns.begin(); it != m.conns.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = m.conns.erase(it);
        } else {
          ++it;
        }
      }
      if (!m.running) {
        ::close(fd);
        return;
      }
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = next_conn_id++;
      c->authenticated = opts.user.empty();
      Conn* cp = c.get();
      c->thread = std::thread([this, &m, cp] { Serve(m, *cp); });
      m.conns.push_back(std::move(c));
    }
  }

  void Stop(Member& m) {
    if (!m.running.exchange(false)) return;
    ::shutdown(m.listen_fd, SHUT_RDWR);
    if (m.acceptor.joinable()) m.acceptor.join();
    ::close(m.listen_fd);
    m.listen_fd = -1;
    std::list<std::unique_ptr<Conn>> conns;
    {
      std::lock_guard l(m.mu);
      conns.swap(m.conns);
      m.cursors.clear();
    }
    for (auto& c : conns) c->Shutdown();
    WakeAll();
    for (auto& c : conns) c->thread.join();
  }

  void Drop(Member& m) {
    {
      std::lock_guard l(m.mu);
      for (auto& c : m.conns) c->Shutdown();
    }
    WakeAll();
  }

  void WakeAll() {
    std::lock_guard l(store.mu);
    store.Notify();
  }

  // ---- connection loop ----
  void Serve(Member& m, Conn& c) {
    std::string msg;
    for (;;) {
      uint8_t head[16];
      if (!ReadFull(c.fd, head, 16)) break;
      int32_t len = GetLE32(head);
      int32_t request_id = GetLE32(head + 4);
      int32_t opcode = GetLE32(head + 12);
      if (len < 16 || uint32_t(len) > kMaxMessage + 16 * 1024) break;
      msg.resize(size_t(len) - 16);
      if (!msg.empty() && !ReadFull(c.fd, msg.data(), msg.size())) break;
      const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
      Reply reply;
      bool legacy = false;
      if (opcode == kOpMsg) {
        reply = HandleMsg(m, c, p, msg.size());
      } else if (opcode == kOpQuery) {
        legacy = true;
        reply = HandleQuery(m, c, p, msg.size());
      } else {
        break;
      }
      if (reply.close || c.closing) break;
      if (reply.none) continue;
      std::string out(16, '\0');
      if (legacy) {
        AppendLE32(&out, 0);  // responseFlags
        AppendLE64(&out, 0);  // cursorID
        AppendLE32(&out, 0);  // startingFrom
        AppendLE32(&out, 1);  // numberReturned
      } else {
        AppendLE32(&out, 0);  // flagBits
        out.push_back('\0');  // section kind 0
      }
      PutLE32(&out, 0, uint32_t(out.size() + reply.body.size()));
      PutLE32(&out, 4, uint32_t(next_conn_id.load()));  // any id
      PutLE32(&out, 8, uint32_t(request_id));
      PutLE32(&out, 12, uint32_t(legacy ? kOpReply : kOpMsg));
      if (!WriteAll(c.fd, out, reply.body)) break;
      if (reply.body.capacity() > c.scratch.capacity()) c.scratch = std::move(reply.body);
    }
    std::lock_guard l(c.mu);
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
  }

  Reply HandleMsg(Member& m, Conn& c, const uint8_t* p, size_t n) {
    if (n < 5) return Reply::Close();
    uint32_t flags = uint32_t(GetLE32(p));
    size_t end = n;
    if (flags & 1) {
      if (end < 4) return Reply::Close();
      end -= 4;
    }
    Request req;
    req.member = &m;
    req.conn = &c;
    bool have_body = false;
    size_t off = 4;
    while (off < end) {
      uint8_t kind = p[off++];
      if (kind == 0) {
        uint32_t l;
        if (!ValidDoc(p + off, end - off, &l)) return Reply::Close();
        req.body = {p + off, l};
        have_body = true;
        off += l;
      } else if (kind == 1) {
        if (end - off < 4) return Reply::Close();
        int32_t size = GetLE32(p + off);
        if (size < 5 || size_t(size) > end - off) return Reply::Close();
        size_t send = off + size_t(size);
        size_t q = off + 4;
        const char* ident = reinterpret_cast<const char*>(p + q);
        size_t il = strnlen(ident, send - q);
        if (q + il >= send) return Reply::Close();
        std::string id(ident, il);
        q += il + 1;
        auto& docs = req.sequences[id];
        while (q < send) {
          uint32_t l;
          if (!ValidDoc(p + q, send - q, &l)) return Reply::Close();
          docs.push_back({p + q, l});
          q += l;
        }
        off = send;
      } else {
        return Reply::Close();
      }
    }
    if (!have_body) return Reply::Close();
    req.db = AsString(req.Get("$db")).value_or("admin");
    if (auto rp = req.Get("$readPreference"); rp && BSON_ITER_HOLDS_DOCUMENT(&*rp)) {
      auto mode = AsString(SubDocument(*rp).Get("mode"));
      req.secondary_ok = mode && *mode != "primary";
    }
    Reply r = Dispatch(req);
    if (flags & 2) r.none = true;  // moreToCome: the client expects no reply
    return r;
  }

  Reply HandleQuery(Member& m, Conn& c, const uint8_t* p, size_t n) {
    if (n < 4) return Reply::Close();
    int32_t flags = GetLE32(p);
    const char* ns = reinterpret_cast<const char*>(p + 4);
    size_t nl = strnlen(ns, n - 4);
    size_t off = 4 + nl + 1 + 8;
    if (off > n) return Reply::Close();
    uint32_t l;
    if (!ValidDoc(p + off, n - off, &l)) return Reply::Close();
    std::string full(ns, nl);
    if (full.size() < 5 || full.substr(full.size() - 5) != ".$cmd") return Reply::Close();
    Request req;
    req.member = &m;
    req.conn = &c;
    req.legacy = true;
    req.db = full.substr(0, full.size() - 5);
    req.body = {p + off, l};
    req.secondary_ok = (flags & 4) != 0;
    if (auto q = req.Get("$query"); q && BSON_ITER_HOLDS_DOCUMENT(&*q)) {
      if (auto rp = req.Get("$readPreference"); rp && BSON_ITER_HOLDS_DOCUMENT(&*rp)) {
        auto mode = AsString(SubDocument(*rp).Get("mode"));
        req.secondary_ok = req.secondary_ok || (mode && *mode != "primary");
      }
      req.body = SubDocument(*q);
    }
    return Dispatch(req);
  }

  // ---- observation and faults ----
  std::optional<FailSpec> TakeFailure(const std::string& lname, const std::string& ns) {
    std::lock_guard l(obs_mu);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (Lower(it->command) != lname) continue;
      if (!it->ns.empty() && it->ns != ns) continue;
      FailSpec f = *it;
      if (it->times > 0 && --it->times == 0) failures.erase(it);
      return f;
    }
    return std::nullopt;
  }

  void Observe(const Request& req) {
    std::lock_guard l(obs_mu);
    ++counts[req.lname];
    if (req.lname == "ismaster" || req.lname == "hello") return;
    ReceivedCommand rc;
    rc.member = req.member->index;
    rc.name = req.name;
    rc.db = req.db;
    if (req.sequences.empty()) {
      rc.body = req.body.Bytes();
    } else {
      bson_t b;
      bson_init_static(&b, req.body.data, req.body.len);
      bson_t* copy = bson_copy(&b);
      for (const auto& [k, docs] : req.sequences) {
        bson_t arr;
        bson_append_array_begin(copy, k.c_str(), int(k.size()), &arr);
        int i = 0;
        for (const auto& d : docs) AppendRaw(&arr, std::to_string(i++), d);
        bson_append_array_end(copy, &arr);
      }
      rc.body = internal::ToBytes(copy);
      bson_destroy(copy);
    }
    recent.push_back(std::move(rc));
    while (recent.size() > 1000) recent.pop_front();
  }

  // ---- dispatch ----
  Reply Dispatch(Request& req) {
    bson_iter_t it;
    if (!req.body.Iter(&it) || !bson_iter_next(&it)) return Error(kFailedToParse, "empty command document");
    req.name = bson_iter_key(&it);
    req.lname = Lower(req.name);
    Observe(req);
    const std::string& n = req.lname;
    bool handshake = n == "ismaster" || n == "hello";
    if (!req.conn->authenticated && !handshake && n != "saslstart" && n != "saslcontinue" && n != "ping" &&
        n != "buildinfo" && n != "endsessions") {
      return Error(kUnauthorized, "command " + req.name + " requires authentication");
    }
    if (!handshake) {
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard l(obs_mu);
        if (auto d = delays.find(n); d != delays.end()) delay = d->second;
      }
      if (delay.count() > 0) {
        std::unique_lock l(store.mu);
        store.cv.wait_for(l, delay, [&] { return req.conn->closing.load(); });
        if (req.conn->closing) return Reply::Close();
      }
      std::string coll = req.Coll();
      if (auto f = TakeFailure(n, coll.empty() ? std::string() : req.db + "." + coll)) {
        if (f->mode == FailMode::kCloseConnection) return Reply::Close();
        if (f->mode == FailMode::kCloseAfterExecute) {
          (void)Execute(req);
          return Reply::Close();
        }
        if (f->mode == FailMode::kWriteError) {
          auto b = NewBson();
          BSON_APPEND_INT32(b.get(), "n", 0);
          bson_t arr, e;
          BSON_APPEND_ARRAY_BEGIN(b.get(), "writeErrors", &arr);
          BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &e);
          BSON_APPEND_INT32(&e, "index", 0);
          BSON_APPEND_INT32(&e, "code", f->code == 0 ? 1 : f->code);
          AppendStr(&e, "errmsg", f->errmsg);
          bson_append_document_end(&arr, &e);
          bson_append_array_end(b.get(), &arr);
          return Ok(b.get());
        }
        return Error(f->code, f->errmsg);
      }
    }
    return Execute(req);
  }

  Reply Execute(Request& req) {
    const std::string& n = req.lname;
    if (n == "ismaster" || n == "hello") return Hello(req);
    if (n == "ping") return Ok();
    if (n == "buildinfo") return BuildInfo();
    if (n == "endsessions" || n == "killsessions" || n == "refreshsessions") return Ok();
    if (n == "saslstart" || n == "saslcontinue") return Sasl(req);
    if (n == "getlasterror") {
      auto b = NewBson();
      BSON_APPEND_INT32(b.get(), "n", 0);
      BSON_APPEND_NULL(b.get(), "err");
      return Ok(b.get());
    }
    if (n == "find") return Find(req);
    if (n == "getmore") return GetMore(req);
    if (n == "killcursors") return KillCursors(req);
    if (n == "insert") return Insert(req);
    if (n == "update") return Update(req);
    if (n == "delete") return Delete(req);
    if (n == "count") return Count(req);
    if (n == "aggregate") return Aggregate(req);
    if (n == "listdatabases") return ListDatabases(req);
    if (n == "listcollections") return ListCollections(req);
    if (n == "listindexes") return ListIndexes(req);
    if (n == "collstats") return CollStats(req);
    if (n == "dbstats") return DbStats(req);
    if (n == "create") return Create(req);
    if (n == "drop") return DropCmd(req);
    if (n == "dropdatabase") return DropDatabase(req);
    if (n == "createindexes") return CreateIndexes(req);
    if (n == "serverstatus") return ServerStatus(req);
    if (n == "replsetgetstatus") return ReplSetGetStatus(req);
    if (opts.verbose) std::fprintf(stderr, "vexno-testserver: unknown command %s\n", req.name.c_str());
    return Error(kCommandNotFound, "no such command: '" + req.name + "'");
  }

  std::optional<Reply> CheckRead(const Request& req) {
    if (IsSet() && primary.load() != req.member->index && !req.secondary_ok)
      return Error(kNotPrimaryNoSecondaryOk, "not master and slaveOk=false");
    return std::nullopt;
  }
  std::optional<Reply> CheckWrite(const Request& req) {
    if (!Writable(*req.member)) return Error(kNotWritablePrimary, "not master");
    return std::nullopt;
  }

  // ---- handshake ----
  Reply Hello(const Request& req) {
    auto b = NewBson();
    bson_t* o = b.get();
    bool hello = req.lname == "hello";
    const Member& m = *req.member;
    bool writable = Writable(m);
    if (AsBool(req.Get("helloOk")) || hello) BSON_APPEND_BOOL(o, "helloOk", true);
    BSON_APPEND_BOOL(o, hello ? "isWritablePrimary" : "ismaster", writable);
    if (opts.topology == Topology::kRouter) BSON_APPEND_UTF8(o, "msg", "isdbgrid");
    if (IsSet()) {
      bson_t hosts;
      BSON_APPEND_ARRAY_BEGIN(o, "hosts", &hosts);
      for (size_t i = 0; i < members.size(); ++i) AppendStr(&hosts, std::to_string(i), Address(int(i)));
      bson_append_array_end(o, &hosts);
      AppendStr(o, "setName", opts.set_name);
      BSON_APPEND_INT32(o, "setVersion", 1);
      BSON_APPEND_BOOL(o, "secondary", !writable);
      int p = primary.load();
      if (p >= 0) AppendStr(o, "primary", Address(p));
      AppendStr(o, "me", Address(m.index));
    }
    BSON_APPEND_INT32(o, "maxBsonObjectSize", 16 * 1024 * 1024);
    BSON_APPEND_INT32(o, "maxMessageSizeBytes", int32_t(kMaxMessage));
    BSON_APPEND_INT32(o, "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(o, "localTime",
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    if (opts.sessions) BSON_APPEND_INT32(o, "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(o, "connectionId", req.conn->id);
    BSON_APPEND_INT32(o, "minWireVersion", 0);
    BSON_APPEND_INT32(o, "maxWireVersion", opts.max_wire_version);
    BSON_APPEND_BOOL(o, "readOnly", false);
    if (!opts.user.empty()) {
      if (auto mechs = AsString(req.Get("saslSupportedMechs")); mechs && *mechs == "admin." + opts.user) {
        bson_t arr;
        BSON_APPEND_ARRAY_BEGIN(o, "saslSupportedMechs", &arr);
        BSON_APPEND_UTF8(&arr, "0", "SCRAM-SHA-256");
        bson_append_array_end(o, &arr);
      }
    }
    return Ok(o);
  }

  Reply BuildInfo() {
    auto b = NewBson();
    BSON_APPEND_UTF8(b.get(), "version", "5.0.0");
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(b.get(), "versionArray", &arr);
    BSON_APPEND_INT32(&arr, "0", 5);
    BSON_APPEND_INT32(&arr, "1", 0);
    BSON_APPEND_INT32(&arr, "2", 0);
    BSON_APPEND_INT32(&arr, "3", 0);
    bson_append_array_end(b.get(), &arr);
    BSON_APPEND_INT32(b.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
    return Ok(b.get());
  }

  Reply Sasl(Request& req) {
    if (opts.user.empty()) return Error(18, "Authentication failed.");
    Conn& c = *req.conn;
    bool start = req.lname == "saslstart";
    if (start) {
      auto mech = AsString(req.Get("mechanism")).value_or("");
      if (mech != "SCRAM-SHA-256" || req.db != "admin") {
        c.scram.reset();
        return Error(18, "Authentication failed.");
      }
      c.scram = std::make_unique<internal::ScramServer>(opts.user, opts.password);
      c.scram_skip_empty = false;
      if (auto o = req.Get("options"); o && BSON_ITER_HOLDS_DOCUMENT(&*o))
        c.scram_skip_empty = AsBool(SubDocument(*o).Get("skipEmptyExchange"));
    } else if (!c.scram) {
      return Error(17, "No SASL session state found");
    }
    auto pl = req.Get("payload");
    std::string payload;
    if (pl && BSON_ITER_HOLDS_BINARY(&*pl)) {
      bson_subtype_t st;
      uint32_t len;
      const uint8_t* data;
      bson_iter_binary(&*pl, &st, &len, &data);
      payload.assign(reinterpret_cast<const char*>(data), len);
    } else if (auto s = AsString(pl)) {
      payload = *s;
    }
    auto step = c.scram->Step(payload, c.scram_skip_empty);
    if (!step) {
      c.scram.reset();
      return Error(18, "Authentication failed.");
    }
    auto b = NewBson();
    BSON_APPEND_INT32(b.get(), "conversationId", 1);
    BSON_APPEND_BOOL(b.get(), "done", step->done);
    bson_append_binary(b.get(), "payload", 7, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(step->payload.data()), uint32_t(step->payload.size()));
    if (step->done) {
      c.authenticated = true;
      c.scram.reset();
    }
    return Ok(b.get());
  }

  // ---- catalog ----
  Collection* FindColl(const std::string& db, const std::string& name) {
    auto d = store.dbs.find(db);
    if (d == store.dbs.end()) return nullptr;
    auto c = d->second.find(name);
    return c == d->second.end() ? nullptr : c->second.get();
  }

  void AppendRecord(Collection& c, std::string doc) {
    if (c.id_index)
      if (auto k = DocIdKey(doc)) c.ids[*k] = store.next_record;
    c.bytes += int64_t(doc.size());
    Record r = MakeRecord(store.next_record++, std::move(doc));
    if (r.has_ts && r.ts > store.last_ts) store.last_ts = r.ts;
    c.records.push_back(std::move(r));
    if (c.capped) {
      while (c.records.size() > 1 &&
             ((c.max_bytes > 0 && c.bytes > c.max_bytes) || (c.max_docs > 0 && int64_t(c.records.size()) > c.max_docs)))
        c.EraseAt(0);
    }
  }

  void CatalogAdd(const std::string& db, const std::string& coll, const std::string& options, bool id_index) {
    auto& d = store.dbs[db];
    auto ensure = [&](const std::string& name) -> Collection& {
      auto& slot = d[name];
      if (!slot) {
        slot = std::make_unique<Collection>();
        slot->db = db;
        slot->name = name;
        slot->id_index = false;
      }
      return *slot;
    };
    bool fresh = d.find("system.namespaces") == d.end();
    Collection& ns = ensure("system.namespaces");
    Collection& ix = ensure("system.indexes");
    auto add_ns = [&](const std::string& name, const std::string& opt) {
      bson_t b = BSON_INITIALIZER;
      AppendStr(&b, "name", name);
      if (!opt.empty()) AppendRaw(&b, "options", Raw::Of(opt));
      AppendRecord(ns, internal::ToBytes(&b));
      bson_destroy(&b);
    };
    if (fresh) add_ns(db + ".system.indexes", "");
    add_ns(db + "." + coll, options);
    if (id_index) {
      bson_t b = BSON_INITIALIZER, key;
      BSON_APPEND_INT32(&b, "v", 1);
      BSON_APPEND_DOCUMENT_BEGIN(&b, "key", &key);
      BSON_APPEND_INT32(&key, "_id", 1);
      bson_append_document_end(&b, &key);
      BSON_APPEND_UTF8(&b, "name", "_id_");
      AppendStr(&b, "ns", db + "." + coll);
      AppendRecord(ix, internal::ToBytes(&b));
      bson_destroy(&b);
      add_ns(db + "." + coll + ".$_id_", "");
    }
  }

  void CatalogRemove(const std::string& db, const std::string& coll) {
    std::string full = db + "." + coll;
    if (Collection* ns = FindColl(db, "system.namespaces")) {
      for (size_t i = ns->records.size(); i-- > 0;) {
        auto name = AsString(Raw::Of(ns->records[i].doc).Get("name")).value_or("");
        if (name == full || name.rfind(full + ".$", 0) == 0) ns->EraseAt(i);
      }
    }
    if (Collection* ix = FindColl(db, "system.indexes")) {
      for (size_t i = ix->records.size(); i-- > 0;)
        if (AsString(Raw::Of(ix->records[i].doc).Get("ns")).value_or("") == full) ix->EraseAt(i);
    }
  }

  static bool IsCatalog(const std::string& name) { return name == "system.namespaces" || name == "system.indexes"; }

  std::expected<Collection*, CmdError> CreateLocked(const std::string& db, const std::string& name, bool capped,
                                                    int64_t max_bytes, int64_t max_docs, const std::string& options) {
    if (db.empty() || name.empty() || db.find_first_of("/\\. \"$") != std::string::npos ||
        (name.find('$') != std::string::npos && !(db == "local" && name == "oplog.$main")))
      return std::unexpected(CmdError{73, "Invalid namespace specified '" + db + "." + name + "'"});
    if (FindColl(db, name)) return std::unexpected(CmdError{kNamespaceExists, "collection already exists"});
    if (capped && max_bytes <= 0) return std::unexpected(CmdError{72, "the 'size' field is required when 'capped' is true"});
    bool id_index = db != "local";
    if (!IsCatalog(name)) CatalogAdd(db, name, options, id_index);
    auto& slot = store.dbs[db][name];
    if (!slot) {
      slot = std::make_unique<Collection>();
      slot->db = db;
      slot->name = name;
      slot->id_index = id_index && !IsCatalog(name);
    }
    slot->capped = capped;
    slot->max_bytes = max_bytes;
    slot->max_docs = max_docs;
    slot->options = options;
    return slot.get();
  }

  std::expected<Collection*, CmdError> GetOrCreate(const std::string& db, const std::string& name) {
    if (Collection* c = FindColl(db, name)) return c;
    return CreateLocked(db, name, false, 0, 0, "");
  }

  bool DropLocked(const std::string& db, const std::string& name) {
    auto d = store.dbs.find(db);
    if (d == store.dbs.end() || !d->second.count(name)) return false;
    d->second.erase(name);
    CatalogRemove(db, name);
    bool only_catalog = std::all_of(d->second.begin(), d->second.end(), [](auto& kv) { return IsCatalog(kv.first); });
    if (only_catalog) store.dbs.erase(d);
    store.Notify();
    return true;
  }

  // ---- oplog ----
  uint64_t NextTsLocked() {
    uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    uint64_t t = store.last_ts >> 32;
    uint64_t v = now > t ? (now << 32) | 1 : store.last_ts + 1;
    store.last_ts = v;
    return v;
  }

  int64_t RandomHash() { return int64_t(store.rng()); }

  Collection* Oplog() { return oplog_coll.empty() ? nullptr : FindColl(oplog_db, oplog_coll); }

  void LogWriteLocked(std::string_view op, const std::string& ns, const std::string& o,
                      const std::optional<std::string>& o2 = std::nullopt) {
    Collection* oplog = Oplog();
    if (!oplog) return;
    Timestamp ts = Timestamp::FromValue(NextTsLocked());
    AppendRecord(*oplog, OplogEntry(ts, RandomHash(), op, ns, o, o2));
  }

  // Inserts one document (the store lock held). `stored` receives the bytes.
  std::optional<CmdError> InsertLocked(const std::string& db, const std::string& name, Raw doc,
                                       std::string* stored) {
    auto coll = GetOrCreate(db, name);
    if (!coll) return coll.error();
    Collection& c = **coll;
    std::string bytes;
    if (c.id_index && !doc.Get("_id")) {
      bson_t b = BSON_INITIALIZER;
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(&b, "_id", &oid);
      bson_iter_t it;
      doc.Iter(&it);
      while (bson_iter_next(&it)) bson_append_iter(&b, bson_iter_key(&it), -1, &it);
      bytes = internal::ToBytes(&b);
      bson_destroy(&b);
    } else {
      bytes = doc.Bytes();
    }
    if (opts.stamp_zero_timestamps) StampZeroTimestamp(&bytes);
    if (c.id_index) {
      auto id = Raw::Of(bytes).Get("_id");
      if (c.ids.count(IdKey(*id))) {
        return CmdError{kDuplicateKey, "E11000 duplicate key error collection: " + c.ns() +
                                           " index: _id_ dup key: { _id: " + ValueJson(*id) + " }"};
      }
    }
    if (stored) *stored = bytes;
    bool log = db != "local" && !IsCatalog(name);
    if (log) LogWriteLocked("i", c.ns(), bytes);
    AppendRecord(c, std::move(bytes));
    store.Notify();
    return std::nullopt;
  }

  // Replaces a Timestamp(0, 0) in the first or second field, in place.
  void StampZeroTimestamp(std::string* doc) {
    bson_iter_t it;
    if (!bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(doc->data()), doc->size())) return;
    for (int field = 0; field < 2 && bson_iter_next(&it); ++field) {
      if (!BSON_ITER_HOLDS_TIMESTAMP(&it)) continue;
      uint32_t t, i;
      bson_iter_timestamp(&it, &t, &i);
      if (t != 0 || i != 0) continue;
      uint64_t v = NextTsLocked();
      // A timestamp value is the increment then the seconds, little-endian.
      std::string le;
      AppendLE64(&le, v);
      doc->replace(it.d1, 8, le);
      return;
    }
  }

  static std::string ValueJson(const bson_iter_t& v) {
    bson_t b = BSON_INITIALIZER;
    bson_append_iter(&b, "v", 1, &v);
    size_t len;
    char* s = bson_as_relaxed_extended_json(&b, &len);
    std::string out = s ? std::string(s, len) : "?";
    bson_free(s);
    bson_destroy(&b);
    // {"v" : X } -> X
    auto colon = out.find(':');
    if (colon != std::string::npos && out.size() > colon + 3) out = out.substr(colon + 2, out.size() - colon - 4);
    return out;
  }

  // ---- retryable writes ----
  std::optional<std::string> RetryKey(const Request& req) {
    auto txn = AsInt(req.Get("txnNumber"));
    auto lsid = req.Get("lsid");
    if (!txn || !lsid || !BSON_ITER_HOLDS_DOCUMENT(&*lsid)) return std::nullopt;
    return SubDocument(*lsid).Bytes();
  }
  std::optional<Reply> Retried(const Request& req) {
    auto key = RetryKey(req);
    if (!key) return std::nullopt;
    auto it = store.retried.find(*key);
    if (it == store.retried.end() || it->second.first != *AsInt(req.Get("txnNumber"))) return std::nullopt;
    Reply r;
    r.body = it->second.second;
    return r;
  }
  void RememberReply(const Request& req, const Reply& r) {
    if (auto key = RetryKey(req)) store.retried[*key] = {*AsInt(req.Get("txnNumber")), r.body};
  }

  // ---- write commands ----
  static void AppendWriteErrors(bson_t* b, const std::vector<std::pair<int, CmdError>>& errs) {
    if (errs.empty()) return;
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(b, "writeErrors", &arr);
    int i = 0;
    for (const auto& [index, e] : errs) {
      bson_t d;
      std::string k = std::to_string(i++);
      bson_append_document_begin(&arr, k.c_str(), int(k.size()), &d);
      BSON_APPEND_INT32(&d, "index", index);
      BSON_APPEND_INT32(&d, "code", e.code);
      AppendStr(&d, "errmsg", e.errmsg);
      bson_append_document_end(&arr, &d);
    }
    bson_append_array_end(b, &arr);
  }

  Reply Insert(const Request& req) {
    if (auto e = CheckWrite(req)) return *e;
    std::string coll = req.Coll();
    if (coll.empty()) return Error(kBadValue, "collection name has invalid type");
    auto docs = req.Docs("documents");
    bool ordered = !req.Get("ordered") || AsBool(req.Get("ordered"));
    std::lock_guard l(store.mu);
    if (auto r = Retried(req)) return *r;
    int n = 0;
    std::vector<std::pair<int, CmdError>> errs;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (auto e = InsertLocked(req.db, coll, docs[i], nullptr)) {
        errs.push_back({int(i), *e});
        if (ordered) break;
      } else {
        ++n;
      }
    }
    auto b = NewBson();
    BSON_APPEND_INT32(b.get(), "n", n);
    AppendWriteErrors(b.get(), errs);
    Reply r = Ok(b.get());
    RememberReply(req, r);
    return r;
  }

  // Indices of the records matching `m`, using the _id index for {_id: X}.
  std::vector<size_t> MatchIndices(Collection& c, const Matcher& m, Raw filter, bool multi) {
    std::vector<size_t> out;
    bson_iter_t fi;
    if (c.id_index && filter.Iter(&fi) && bson_iter_next(&fi) && std::strcmp(bson_iter_key(&fi), "_id") == 0 &&
        !BSON_ITER_HOLDS_DOCUMENT(&fi) && !bson_iter_next(&fi)) {
      auto id = filter.Get("_id");
      auto hit = c.ids.find(IdKey(*id));
      if (hit != c.ids.end())
        if (auto i = c.Find(hit->second)) out.push_back(*i);
      return out;
    }
    for (size_t i = 0; i < c.records.size(); ++i) {
      const auto& d = c.records[i].doc;
      if (m.Matches(reinterpret_cast<const uint8_t*>(d.data()), d.size())) {
        out.push_back(i);
        if (!multi) break;
      }
    }
    return out;
  }

  Reply Update(const Request& req) {
    if (auto e = CheckWrite(req)) return *e;
    std::string name = req.Coll();
    if (name.empty()) return Error(kBadValue, "collection name has invalid type");
    auto updates = req.Docs("updates");
    bool ordered = !req.Get("ordered") || AsBool(req.Get("ordered"));
    std::lock_guard l(store.mu);
    if (auto r = Retried(req)) return *r;
    int64_t n = 0, modified = 0;
    std::vector<std::pair<int, CmdError>> errs;
    std::vector<std::pair<int, std::string>> upserted;  // index, _id element bytes
    for (size_t i = 0; i < updates.size(); ++i) {
      auto err = UpdateOne(req.db, name, updates[i], int(i), &n, &modified, &upserted);
      if (err) {
        errs.push_back({int(i), *err});
        if (ordered) break;
      }
    }
    auto b = NewBson();
    BSON_APPEND_INT32(b.get(), "n", int32_t(n));
    BSON_APPEND_INT32(b.get(), "nModified", int32_t(modified));
    if (!upserted.empty()) {
      bson_t arr;
      BSON_APPEND_ARRAY_BEGIN(b.get(), "upserted", &arr);
      int k = 0;
      for (const auto& [index, iddoc] : upserted) {
        bson_t d;
        std::string key = std::to_string(k++);
        bson_append_document_begin(&arr, key.c_str(), int(key.size()), &d);
        BSON_APPEND_INT32(&d, "index", index);
        auto id = Raw::Of(iddoc).Get("_id");
        bson_append_iter(&d, "_id", 3, &*id);
        bson_append_document_end(&arr, &d);
      }
      bson_append_array_end(b.get(), &arr);
    }
    AppendWriteErrors(b.get(), errs);
    Reply r = Ok(b.get());
    RememberReply(req, r);
    return r;
  }

  std::optional<CmdError> UpdateOne(const std::string& db, const std::string& name, Raw spec, int index, int64_t* n,
                                    int64_t* modified, std::vector<std::pair<int, std::string>>* upserted) {
    auto q = spec.Get("q");
    auto u = spec.Get("u");
    if (!q || !BSON_ITER_HOLDS_DOCUMENT(&*q) || !u || !BSON_ITER_HOLDS_DOCUMENT(&*u))
      return CmdError{kFailedToParse, "update spec needs 'q' and 'u' documents"};
    Raw filter = SubDocument(*q), update = SubDocument(*u);
    bool upsert = AsBool(spec.Get("upsert")), multi = AsBool(spec.Get("multi"));
    auto m = Matcher::Make(filter.Bytes());
    if (!m) return CmdError{kBadValue, m.error()};
    std::string ubytes = update.Bytes();
    if (multi && internal::IsReplacement(ubytes))
      return CmdError{kFailedToParse, "multi update is not supported for replacement-style update"};
    Collection* c = FindColl(db, name);
    std::vector<size_t> hits;
    if (c) hits = MatchIndices(*c, **m, filter, multi);
    if (hits.empty()) {
      if (!upsert) return std::nullopt;
      // Build the new document from the filter's equality fields, then the update.
      // A replacement keeps only the filter's _id; operators apply to all of them.
      std::string base = (*m)->EqualityFields();
      auto doc = internal::ApplyUpdate(base, ubytes, true);
      if (!doc) return CmdError{kBadValue, doc.error()};
      std::string stored;
      if (auto e = InsertLocked(db, name, Raw::Of(*doc), &stored)) return e;
      ++*n;
      bson_t idd = BSON_INITIALIZER;
      if (auto id = Raw::Of(stored).Get("_id")) bson_append_iter(&idd, "_id", 3, &*id);
      upserted->push_back({index, internal::ToBytes(&idd)});
      bson_destroy(&idd);
      return std::nullopt;
    }
    for (size_t i : hits) {
      Record& r = c->records[i];
      auto doc = internal::ApplyUpdate(r.doc, ubytes, false);
      if (!doc) return CmdError{kBadValue, doc.error()};
      ++*n;
      if (*doc == r.doc) continue;
      ++*modified;
      c->bytes += int64_t(doc->size()) - int64_t(r.doc.size());
      Record nr = MakeRecord(r.id, std::move(*doc));
      r = std::move(nr);
      if (db != "local" && !IsCatalog(name)) {
        bson_t o2 = BSON_INITIALIZER;
        if (auto id = Raw::Of(r.doc).Get("_id")) bson_append_iter(&o2, "_id", 3, &*id);
        LogWriteLocked("u", c->ns(), internal::IsReplacement(ubytes) ? r.doc : ubytes, internal::ToBytes(&o2));
        bson_destroy(&o2);
      }
    }
    store.Notify();
    return std::nullopt;
  }

  Reply Delete(const Request& req) {
    if (auto e = CheckWrite(req)) return *e;
    std::string name = req.Coll();
    auto dels = req.Docs("deletes");
    std::lock_guard l(store.mu);
    if (auto r = Retried(req)) return *r;
    int64_t n = 0;
    std::vector<std::pair<int, CmdError>> errs;
    Collection* c = FindColl(req.db, name);
    for (size_t i = 0; i < dels.size() && c; ++i) {
      auto q = dels[i].Get("q");
      Raw filter = q ? SubDocument(*q) : Raw{};
      auto m = Matcher::Make(filter.data ? filter.Bytes() : std::string());
      if (!m) {
        errs.push_back({int(i), CmdError{kBadValue, m.error()}});
        break;
      }
      if (c->capped) {
        errs.push_back({int(i), CmdError{20, "cannot remove from a capped collection: " + c->ns()}});
        break;
      }
      bool multi = AsInt(dels[i].Get("limit")).value_or(0) == 0;
      auto hits = MatchIndices(*c, **m, filter, multi);
      for (size_t k = hits.size(); k-- > 0;) {
        size_t at = hits[k];
        bson_t o = BSON_INITIALIZER;
        if (auto id = Raw::Of(c->records[at].doc).Get("_id")) bson_append_iter(&o, "_id", 3, &*id);
        std::string ob = internal::ToBytes(&o);
        bson_destroy(&o);
        c->EraseAt(at);
        ++n;
        if (req.db != "local") LogWriteLocked("d", req.db + "." + name, ob);
      }
    }
    store.Notify();
    auto b = NewBson();
    BSON_APPEND_INT32(b.get(), "n", int32_t(n));
    AppendWriteErrors(b.get(), errs);
    Reply r = Ok(b.get());
    RememberReply(req, r);
    return r;
  }

  // ---- reads ----
  struct SortKey {
    std::string field;
    int dir;
  };

  // Fills one batch from the cursor (the store lock held). Returns an error,
  // or whether the cursor is exhausted.
  std::expected<bool, CmdError> Fill(Cursor& cur, int64_t max_docs, BatchWriter& w) {
    auto room = [&] { return (max_docs <= 0 || w.count() < max_docs) && cur.remaining != 0; };
    auto take = [&](const std::string& doc) -> bool {
      if (!w.Add(doc)) return false;
      if (cur.remaining > 0) --cur.remaining;
      return true;
    };
    if (cur.materialized) {
      while (cur.next < cur.results.size() && room()) {
        if (!take(cur.results[cur.next])) break;
        ++cur.next;
      }
      return cur.next >= cur.results.size() || cur.remaining == 0;
    }
    Collection* c = FindColl(cur.db, cur.coll);
    if (!c) {
      if (cur.positioned) return std::unexpected(CmdError{kQueryPlanKilled, "collection dropped"});
      return true;
    }
    const auto& recs = c->records;
    const auto& range = cur.matcher->ts_range();
    bool match_all = cur.matcher->Empty();
    auto matches = [&](const Record& r) {
      if (match_all) return true;
      if (range) return r.has_ts && range->Contains(r.ts);
      return cur.matcher->Matches(reinterpret_cast<const uint8_t*>(r.doc.data()), r.doc.size());
    };
    // Examines one record: skips it, or adds it when it matches. False when
    // the batch is full; the record then stays unexamined.
    auto visit = [&](const Record& r) {
      if (matches(r)) {
        if (cur.skip > 0) --cur.skip;
        else if (!take(r.doc)) return false;
      }
      cur.pos = r.id;
      cur.positioned = true;
      return true;
    };
    if (!cur.reverse) {
      size_t i = 0;
      if (cur.positioned) {
        i = c->LowerBound(cur.pos);
        bool present = i < recs.size() && recs[i].id == cur.pos;
        if (!present && c->capped) {
          return std::unexpected(CmdError{
              kCappedPositionLost, "CollectionScan died due to position in capped collection being deleted. Last seen record id: RecordId(" +
                                       std::to_string(cur.pos) + ")"});
        }
        if (present) ++i;
      }
      while (i < recs.size() && room() && visit(recs[i])) ++i;
      if (cur.remaining == 0) return true;
      if (cur.tailable) return !cur.positioned;  // a tailable scan of an empty collection ends at once
      return i >= recs.size();
    }
    size_t i = cur.positioned ? c->LowerBound(cur.pos) : recs.size();
    while (i > 0 && room() && visit(recs[i - 1])) --i;
    return cur.remaining == 0 || i == 0;
  }

  // Body of a cursor reply: {cursor: {<batch>: [...], id, ns}, ok: 1}.
  static std::string CursorReply(const std::string& batch_key, std::string&& array_body, int64_t id,
                                 const std::string& ns) {
    std::string& out = array_body;  // holds: 4 + 1 + "cursor\0" + 4 + 1 + key\0 + 4 placeholder, then elements
    out.push_back('\0');
    size_t arr_at = 4 + 1 + 7 + 4 + 1 + batch_key.size() + 1;
    PutLE32(&out, arr_at, uint32_t(out.size() - arr_at));
    out.push_back('\x12');
    out.append("id", 3);
    AppendLE64(&out, uint64_t(id));
    out.push_back('\x02');
    out.append("ns", 3);
    AppendLE32(&out, uint32_t(ns.size() + 1));
    out.append(ns);
    out.push_back('\0');
    out.push_back('\0');
    PutLE32(&out, 5 + 7, uint32_t(out.size() - (5 + 7)));
    out.push_back('\x01');
    out.append("ok", 3);
    double one = 1.0;
    uint64_t bits;
    std::memcpy(&bits, &one, 8);
    AppendLE64(&out, bits);
    out.push_back('\0');
    PutLE32(&out, 0, uint32_t(out.size()));
    return std::move(out);
  }

  static std::string CursorReplyPrefix(const std::string& batch_key, Conn* conn) {
    std::string out = std::move(conn->scratch);
    out.clear();
    out.append(4, '\0');
    out.push_back('\x03');
    out.append("cursor", 7);
    out.append(4, '\0');
    out.push_back('\x04');
    out.append(batch_key);
    out.push_back('\0');
    out.append(4, '\0');
    return out;
  }

  // Registers `cur` under a new random id on member `m`.
  static int64_t RegisterCursor(Member& m, const std::shared_ptr<Cursor>& cur) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard l(m.mu);
    for (;;) {
      int64_t id = int64_t(rng() & 0x7fffffffffffffffULL);
      if (id != 0 && !m.cursors.count(id)) {
        cur->id = id;
        m.cursors[id] = cur;
        return id;
      }
    }
  }

  // Runs the first batch of `cur` and registers it when it stays open.
  Reply FirstBatch(const Request& req, std::shared_ptr<Cursor> cur, int64_t batch_size, bool single_batch,
                   const std::string& ns) {
    std::string body = CursorReplyPrefix("firstBatch", req.conn);
    bool exhausted;
    {
      std::lock_guard l(store.mu);
      BatchWriter w(&body, opts.max_batch_bytes);
      auto r = Fill(*cur, batch_size, w);
      if (!r) return Error(r.error().code, r.error().errmsg);
      exhausted = *r || single_batch;
    }
    int64_t id = 0;
    if (!exhausted) id = RegisterCursor(*req.member, cur);
    Reply out;
    out.body = CursorReply("firstBatch", std::move(body), id, ns);
    return out;
  }

  Reply Find(const Request& req) {
    if (auto e = CheckRead(req)) return *e;
    std::string name = req.Coll();
    if (name.empty()) return Error(kBadValue, "collection name has invalid type");
    auto cur = std::make_shared<Cursor>();
    cur->db = req.db;
    cur->coll = name;
    std::string filter;
    if (auto f = req.Get("filter")) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&*f)) return Error(kFailedToParse, "'filter' must be an object");
      filter = SubDocument(*f).Bytes();
    }
    auto m = Matcher::Make(filter);
    if (!m) return Error(kBadValue, m.error());
    cur->matcher = *m;
    cur->tailable = AsBool(req.Get("tailable"));
    cur->await_data = AsBool(req.Get("awaitData"));
    cur->skip = AsInt(req.Get("skip")).value_or(0);
    int64_t limit = AsInt(req.Get("limit")).value_or(0);
    bool single = AsBool(req.Get("singleBatch"));
    if (limit < 0) {
      limit = -limit;
      single = true;
    }
    if (limit > 0) cur->remaining = limit;
    auto bs = AsInt(req.Get("batchSize"));
    if (bs && *bs < 0) return Error(kBadValue, "BatchSize value must be non-negative");
    int64_t batch = bs ? *bs : 101;
    std::vector<SortKey> sort;
    if (auto s = req.Get("sort"); s && BSON_ITER_HOLDS_DOCUMENT(&*s)) {
      bson_iter_t it;
      SubDocument(*s).Iter(&it);
      while (bson_iter_next(&it)) {
        int dir = bson_iter_as_int64(&it) < 0 ? -1 : 1;
        if (std::strcmp(bson_iter_key(&it), "$natural") == 0) {
          cur->reverse = dir < 0;
        } else {
          sort.push_back({bson_iter_key(&it), dir});
        }
      }
    }
    if (cur->await_data && !cur->tailable) return Error(kFailedToParse, "Cannot set 'awaitData' without also setting 'tailable'");
    if (cur->tailable) {
      std::lock_guard l(store.mu);
      Collection* c = FindColl(req.db, name);
      if (c && !c->capped)
        return Error(kBadValue, "error processing query: ns=" + req.db + "." + name +
                                    " tailable cursor requested on non capped collection");
      if (!sort.empty() || cur->reverse)
        return Error(kBadValue, "cannot use tailable option with a sort other than {$natural: 1}");
    }
    if (!sort.empty()) Materialize(*cur, sort);
    if (bs && *bs == 0) {
      // An empty first batch that leaves the cursor open.
      std::string body = CursorReplyPrefix("firstBatch", req.conn);
      int64_t id = RegisterCursor(*req.member, cur);
      Reply out;
      out.body = CursorReply("firstBatch", std::move(body), id, req.db + "." + name);
      return out;
    }
    return FirstBatch(req, cur, batch, single, req.db + "." + name);
  }

  void Materialize(Cursor& cur, const std::vector<SortKey>& sort) {
    std::lock_guard l(store.mu);
    cur.materialized = true;
    Collection* c = FindColl(cur.db, cur.coll);
    if (!c) return;
    for (const auto& r : c->records)
      if (cur.matcher->Matches(reinterpret_cast<const uint8_t*>(r.doc.data()), r.doc.size())) cur.results.push_back(r.doc);
    std::stable_sort(cur.results.begin(), cur.results.end(), [&](const std::string& a, const std::string& b) {
      for (const auto& k : sort) {
        auto va = Raw::Of(a).Get(k.field), vb = Raw::Of(b).Get(k.field);
        int c = 0;
        if (va && vb) c = internal::CompareValues(*va, *vb);
        else if (va || vb) c = va ? 1 : -1;  // a missing field sorts as null, before values
        if (c != 0) return k.dir > 0 ? c < 0 : c > 0;
      }
      return false;
    });
    size_t skip = size_t(std::min<int64_t>(cur.skip, int64_t(cur.results.size())));
    cur.results.erase(cur.results.begin(), cur.results.begin() + ptrdiff_t(skip));
    cur.skip = 0;
  }

  Reply GetMore(const Request& req) {
    auto idv = req.Get("getMore");
    if (!idv || !BSON_ITER_HOLDS_INT64(&*idv)) return Error(kFailedToParse, "getMore must be a 64-bit integer");
    int64_t id = bson_iter_int64(&*idv);
    std::string coll = AsString(req.Get("collection")).value_or("");
    Member& m = *req.member;
    std::shared_ptr<Cursor> cur;
    {
      std::lock_guard l(m.mu);
      auto it = m.cursors.find(id);
      if (it == m.cursors.end()) return Error(kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
      cur = it->second;
      if (cur->db != req.db || cur->coll != coll)
        return Error(kUnauthorized, "Requested getMore on namespace '" + req.db + "." + coll +
                                        "', but cursor belongs to a different namespace " + cur->db + "." + cur->coll);
      if (cur->in_use) return Error(kCursorInUse, "cursor id " + std::to_string(id) + " is already in use");
      cur->in_use = true;
    }
    int64_t batch = AsInt(req.Get("batchSize")).value_or(0);
    auto await = opts.default_await;
    if (auto t = AsInt(req.Get("maxTimeMS"))) await = std::chrono::milliseconds(*t);
    auto deadline = std::chrono::steady_clock::now() + await;
    std::string body = CursorReplyPrefix("nextBatch", req.conn);
    std::optional<CmdError> err;
    bool exhausted = false;
    {
      std::unique_lock l(store.mu);
      for (;;) {
        uint64_t seen = store.change;
        BatchWriter w(&body, opts.max_batch_bytes);
        auto r = Fill(*cur, batch, w);
        if (!r) {
          err = r.error();
          break;
        }
        exhausted = *r;
        if (w.count() > 0 || exhausted || !cur->tailable || !cur->await_data) break;
        if (req.conn->closing || !m.running) break;
        if (!store.cv.wait_until(l, deadline, [&] { return store.change != seen || req.conn->closing || !m.running; }))
          break;
        if (req.conn->closing || !m.running) break;
      }
    }
    {
      std::lock_guard l(m.mu);
      cur->in_use = false;
      if (err || exhausted) m.cursors.erase(id);
    }
    // A member being stopped answers nothing: the client sees the
    // connection drop, as it would when a real server goes down.
    if (req.conn->closing || !m.running) return Reply::Close();
    if (err) return Error(err->code, err->errmsg);
    Reply out;
    out.body = CursorReply("nextBatch", std::move(body), exhausted ? 0 : id, cur->db + "." + cur->coll);
    return out;
  }

  Reply KillCursors(const Request& req) {
    std::vector<int64_t> killed, missing;
    auto ids = req.Get("cursors");
    if (!ids || !BSON_ITER_HOLDS_ARRAY(&*ids)) return Error(kFailedToParse, "'cursors' must be an array");
    bson_iter_t it;
    bson_iter_recurse(&*ids, &it);
    {
      std::lock_guard l(req.member->mu);
      while (bson_iter_next(&it)) {
        int64_t id = bson_iter_as_int64(&it);
        if (req.member->cursors.erase(id)) killed.push_back(id);
        else missing.push_back(id);
      }
    }
    auto b = NewBson();
    auto list = [&](const char* key, const std::vector<int64_t>& v) {
      bson_t arr;
      bson_append_array_begin(b.get(), key, -1, &arr);
      for (size_t i = 0; i < v.size(); ++i) BSON_APPEND_INT64(&arr, std::to_string(i).c_str(), v[i]);
      bson_append_array_end(b.get(), &arr);
    };
    list("cursorsKilled", killed);
    list("cursorsNotFound", missing);
    list("cursorsAlive", {});
    list("cursorsUnknown", {});
    return Ok(b.get());
  }

  Reply Count(const Request& req) {
    if (auto e = CheckRead(req)) return *e;
    std::string filter;
    if (auto q = req.Get("query"); q && BSON_ITER_HOLDS_DOCUMENT(&*q)) filter = SubDocument(*q).Bytes();
    auto m = Matcher::Make(filter);
    if (!m) return Error(kBadValue, m.error());
    int64_t skip = AsInt(req.Get("skip")).value_or(0), limit = AsInt(req.Get("limit")).value_or(0);
    if (limit < 0) limit = -limit;
    int64_t n = 0;
    {
      std::lock_guard l(store.mu);
      if (Collection* c = FindColl(req.db, req.Coll())) {
        if ((*m)->Empty()) {
          n = int64_t(c->records.size());
        } else {
          for (const auto& r : c->records)
            if ((*m)->Matches(reinterpret_cast<const uint8_t*>(r.doc.data()), r.doc.size())) ++n;
        }
      }
    }
    n = std::max<int64_t>(0, n - skip);
    if (limit > 0) n = std::min(n, limit);
    auto b = NewBson();
    if (n <= INT32_MAX) BSON_APPEND_INT32(b.get(), "n", int32_t(n));
    else BSON_APPEND_INT64(b.get(), "n", n);
    return Ok(b.get());
  }

  // Supports the pipelines a count sends: $match, $sort, $skip, $limit,
  // $group with a constant _id and {$sum: <number>} accumulators.
  Reply Aggregate(const Request& req) {
    if (auto e = CheckRead(req)) return *e;
    std::string name = req.Coll();
    auto pipeline = req.Docs("pipeline");
    std::vector<std::string> docs;
    bool first_match = true;
    {
      std::lock_guard l(store.mu);
      if (Collection* c = FindColl(req.db, name))
        for (const auto& r : c->records) docs.push_back(r.doc);
    }
    for (const auto& stage : pipeline) {
      bson_iter_t it;
      if (!stage.Iter(&it) || !bson_iter_next(&it)) return Error(kBadValue, "empty pipeline stage");
      std::string op = bson_iter_key(&it);
      if (op == "$match") {
        auto m = Matcher::Make(SubDocument(it).Bytes());
        if (!m) return Error(kBadValue, m.error());
        std::erase_if(docs, [&](const std::string& d) {
          return !(*m)->Matches(reinterpret_cast<const uint8_t*>(d.data()), d.size());
        });
        first_match = false;
      } else if (op == "$skip") {
        size_t k = size_t(std::max<int64_t>(0, bson_iter_as_int64(&it)));
        docs.erase(docs.begin(), docs.begin() + ptrdiff_t(std::min(k, docs.size())));
      } else if (op == "$limit") {
        size_t k = size_t(std::max<int64_t>(0, bson_iter_as_int64(&it)));
        if (docs.size() > k) docs.resize(k);
      } else if (op == "$group") {
        Raw g = SubDocument(it);
        auto idv = g.Get("_id");
        if (!idv || BSON_ITER_HOLDS_UTF8(&*idv) || BSON_ITER_HOLDS_DOCUMENT(&*idv))
          return Error(kBadValue, "this server supports $group with a constant _id only");
        if (docs.empty()) continue;
        bson_t out = BSON_INITIALIZER;
        bson_append_iter(&out, "_id", 3, &*idv);
        bson_iter_t f;
        g.Iter(&f);
        while (bson_iter_next(&f)) {
          if (std::strcmp(bson_iter_key(&f), "_id") == 0) continue;
          auto sum = BSON_ITER_HOLDS_DOCUMENT(&f) ? SubDocument(f).Get("$sum") : std::nullopt;
          auto per = AsInt(sum);
          if (!per) {
            bson_destroy(&out);
            return Error(kBadValue, "this server supports {$sum: <number>} accumulators only");
          }
          int64_t total = *per * int64_t(docs.size());
          if (total <= INT32_MAX) BSON_APPEND_INT32(&out, bson_iter_key(&f), int32_t(total));
          else BSON_APPEND_INT64(&out, bson_iter_key(&f), total);
        }
        docs.assign(1, internal::ToBytes(&out));
        bson_destroy(&out);
      } else {
        return Error(kBadValue, "Unrecognized pipeline stage name: '" + op + "'");
      }
    }
    (void)first_match;
    auto cur = std::make_shared<Cursor>();
    cur->db = req.db;
    cur->coll = name;
    cur->materialized = true;
    cur->results = std::move(docs);
    int64_t batch = 101;
    if (auto c = req.Get("cursor"); c && BSON_ITER_HOLDS_DOCUMENT(&*c))
      batch = AsInt(SubDocument(*c).Get("batchSize")).value_or(101);
    return FirstBatch(req, cur, batch, false, req.db + "." + name);
  }

  // Serves generated documents through a one-batch cursor reply.
  Reply ListReply(const Request& req, std::vector<std::string> docs, const std::string& ns) {
    std::string filter;
    if (auto f = req.Get("filter"); f && BSON_ITER_HOLDS_DOCUMENT(&*f)) filter = SubDocument(*f).Bytes();
    auto m = Matcher::Make(filter);
    if (!m) return Error(kBadValue, m.error());
    std::erase_if(docs, [&](const std::string& d) {
      return !(*m)->Matches(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    });
    auto cur = std::make_shared<Cursor>();
    cur->db = req.db;
    cur->coll = ns.substr(req.db.size() + 1);
    cur->materialized = true;
    cur->results = std::move(docs);
    int64_t batch = 0;
    if (auto c = req.Get("cursor"); c && BSON_ITER_HOLDS_DOCUMENT(&*c))
      batch = AsInt(SubDocument(*c).Get("batchSize")).value_or(0);
    return FirstBatch(req, cur, batch, false, ns);
  }

  Reply ListDatabases(const Request& req) {
    if (auto e = CheckRead(req)) return *e;
    bool name_only = AsBool(req.Get("nameOnly"));
    std::vector<std::tuple<std::string, int64_t, bool>> dbs;
    {
      std::lock_guard l(store.mu);
      for (const auto& [name, colls] : store.dbs) {
        int64_t bytes = 0, docs = 0;
        for (const auto& [cn, c] : colls) {
          bytes += c->bytes;
          if (!IsCatalog(cn)) docs += int64_t(c->records.size());
        }
        dbs.emplace_back(name, bytes, docs == 0);
      }
    }
    std::string filter;
    if (auto f = req.Get("filter"); f && BSON_ITER_HOLDS_DOCUMENT(&*f)) filter = SubDocument(*f).Bytes();
    auto m = Matcher::Make(filter);
    if (!m) return Error(kBadValue, m.error());
    auto b = NewBson();
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(b.get(), "databases", &arr);
    int i = 0;
    double total = 0;
    for (const auto& [name, bytes, empty] : dbs) {
      bson_t d = BSON_INITIALIZER;
      AppendStr(&d, "name", name);
      if (!name_only) {
        BSON_APPEND_DOUBLE(&d, "sizeOnDisk", double(bytes));
        BSON_APPEND_BOOL(&d, "empty", empty);
      }
      if ((*m)->Matches(bson_get_data(&d), d.len)) {
        AppendRaw(&arr, std::to_string(i++), Raw::Of(&d));
        total += double(bytes);
      }
      bson_destroy(&d);
    }
    bson_append_array_end(b.get(), &arr);
    if (!name_only) BSON_APPEND_DOUBLE(b.get(), "totalSize", total);
    return Ok(b.get());
  }

  Reply ListCollections(const Request& req) {
    if (auto e = CheckRead(req)) return *e;
    bool name_only = AsBool(req.Get("nameOnly"));
    std::vector<std::string> docs;
    {
      std::lock_guard l(store.mu);
      if (auto d = store.dbs.find(req.db); d != store.dbs.end()) {
        for (const auto& [name, c] : d->second) {
          bson_t doc = BSON_INITIALIZER;
          AppendStr(&doc, "name", name);
          BSON_APPEND_UTF8(&doc, "type", "collection");
          if (!name_only) {
            bson_t o = BSON_INITIALIZER;
            if (c->capped) {
              BSON_APPEND_BOOL(&o, "capped", true);
              BSON_APPEND_INT64(&o, "size", c->max_bytes);
              if (c->max_docs > 0) BSON_APPEND_INT64(&o, "max", c->max_docs);
            }
            BSON_APPEND_DOCUMENT(&doc, "options", &o);
            bson_destroy(&o);
            bson_t info;
            BSON_APPEND_DOCUMENT_BEGIN(&doc, "info", &info);
            BSON_APPEND_BOOL(&info, "readOnly", false);
            bson_append_document_end(&doc, &info);
          }
          docs.push_back(internal::ToBytes(&doc));
          bson_destroy(&doc);
        }
      }
    }
    return ListReply(req, std::move(docs), req.db + ".$cmd.listCollections");
  }

  Reply ListIndexes(const Request& req) {
    if (auto e = CheckRead(req)) return *e;
    std::string name = req.Coll();
    std::vector<std::string> docs;
    {
      std::lock_guard l(store.mu);
      if (!FindColl(req.db, name)) return Error(kNamespaceNotFound, "ns does not exist: " + req.db + "." + name);
      if (Collection* ix = FindColl(req.db, "system.indexes"))
        for (const auto& r : ix->records)
          if (AsString(Raw::Of(r.doc).Get("ns")).value_or("") == req.db + "." + name) docs.push_back(r.doc);
    }
    auto cur = std::make_shared<Cursor>();
    cur->db = req.db;
    cur->coll = "$cmd.listIndexes." + name;
    cur->materialized = true;
    cur->results = std::move(docs);
    return FirstBatch(req, cur, 0, false, req.db + ".$cmd.listIndexes." + name);
  }

  Reply CollStats(const Request& req) {
    if (auto e = CheckRead(req)) return *e;
    std::string name = req.Coll();
    auto b = NewBson();
    std::lock_guard l(store.mu);
    Collection* c = FindColl(req.db, name);
    if (!c) return Error(kNamespaceNotFound, "Collection [" + req.db + "." + name + "] not found.");
    int64_t count = int64_t(c->records.size());
    AppendStr(b.get(), "ns", c->ns());
    BSON_APPEND_INT64(b.get(), "size", c->bytes);
    BSON_APPEND_INT64(b.get(), "count", count);
    if (count > 0) BSON_APPEND_INT64(b.get(), "avgObjSize", c->bytes / count);
    BSON_APPEND_INT64(b.get(), "storageSize", c->capped ? c->max_bytes : c->bytes);
    BSON_APPEND_BOOL(b.get(), "capped", c->capped);
    if (c->capped) {
      BSON_APPEND_INT64(b.get(), "max", c->max_docs);
      BSON_APPEND_INT64(b.get(), "maxSize", c->max_bytes);
    }
    BSON_APPEND_INT32(b.get(), "nindexes", c->id_index ? 1 : 0);
    BSON_APPEND_INT64(b.get(), "totalIndexSize", c->id_index ? int64_t(c->ids.size()) * 16 : 0);
    bson_t sizes;
    BSON_APPEND_DOCUMENT_BEGIN(b.get(), "indexSizes", &sizes);
    if (c->id_index) BSON_APPEND_INT64(&sizes, "_id_", int64_t(c->ids.size()) * 16);
    bson_append_document_end(b.get(), &sizes);
    return Ok(b.get());
  }

  Reply DbStats(const Request& req) {
    if (auto e = CheckRead(req)) return *e;
    auto b = NewBson();
    std::lock_guard l(store.mu);
    int64_t colls = 0, objects = 0, bytes = 0;
    if (auto d = store.dbs.find(req.db); d != store.dbs.end())
      for (const auto& [n, c] : d->second) {
        ++colls;
        objects += int64_t(c->records.size());
        bytes += c->bytes;
      }
    AppendStr(b.get(), "db", req.db);
    BSON_APPEND_INT64(b.get(), "collections", colls);
    BSON_APPEND_INT64(b.get(), "objects", objects);
    BSON_APPEND_INT64(b.get(), "dataSize", bytes);
    return Ok(b.get());
  }

  Reply Create(const Request& req) {
    if (auto e = CheckWrite(req)) return *e;
    std::string name = req.Coll();
    bool capped = AsBool(req.Get("capped"));
    int64_t size = AsInt(req.Get("size")).value_or(0);
    int64_t max = AsInt(req.Get("max")).value_or(0);
    // The creation options as a real catalog keeps them: the command's own
    // fields without the generic arguments.
    bson_t opt = BSON_INITIALIZER;
    bson_iter_t it;
    req.body.Iter(&it);
    while (bson_iter_next(&it)) {
      std::string_view k = bson_iter_key(&it);
      if (k == "$db" || k == "lsid" || k == "txnNumber" || k == "$clusterTime" || k == "writeConcern" ||
          k == "$readPreference" || k == "comment")
        continue;
      bson_append_iter(&opt, k.data(), int(k.size()), &it);
    }
    std::string options = internal::ToBytes(&opt);
    bson_destroy(&opt);
    std::lock_guard l(store.mu);
    auto r = CreateLocked(req.db, name, capped, size, max, options);
    if (!r) return Error(r.error().code, r.error().errmsg);
    return Ok();
  }

  Reply DropCmd(const Request& req) {
    if (auto e = CheckWrite(req)) return *e;
    std::string name = req.Coll();
    std::lock_guard l(store.mu);
    int64_t nidx = 0;
    if (Collection* c = FindColl(req.db, name)) nidx = c->id_index ? 1 : 0;
    if (!DropLocked(req.db, name)) return Error(kNamespaceNotFound, "ns not found");
    auto b = NewBson();
    BSON_APPEND_INT32(b.get(), "nIndexesWas", int32_t(nidx));
    AppendStr(b.get(), "ns", req.db + "." + name);
    return Ok(b.get());
  }

  Reply DropDatabase(const Request& req) {
    if (auto e = CheckWrite(req)) return *e;
    std::lock_guard l(store.mu);
    store.dbs.erase(req.db);
    store.Notify();
    auto b = NewBson();
    AppendStr(b.get(), "dropped", req.db);
    return Ok(b.get());
  }

  Reply CreateIndexes(const Request& req) {
    if (auto e = CheckWrite(req)) return *e;
    std::string name = req.Coll();
    auto specs = req.Docs("indexes");
    std::lock_guard l(store.mu);
    auto coll = GetOrCreate(req.db, name);
    if (!coll) return Error(coll.error().code, coll.error().errmsg);
    Collection* ix = FindColl(req.db, "system.indexes");
    int before = 0;
    for (const auto& r : ix->records)
      if (AsString(Raw::Of(r.doc).Get("ns")).value_or("") == req.db + "." + name) ++before;
    int after = before;
    for (const auto& s : specs) {
      auto key = s.Get("key");
      auto iname = AsString(s.Get("name"));
      if (!key || !iname) return Error(kFailedToParse, "an index needs 'key' and 'name'");
      bool exists = false;
      for (const auto& r : ix->records)
        if (AsString(Raw::Of(r.doc).Get("ns")).value_or("") == req.db + "." + name &&
            AsString(Raw::Of(r.doc).Get("name")).value_or("") == *iname)
          exists = true;
      if (exists) continue;
      bson_t d = BSON_INITIALIZER;
      BSON_APPEND_INT32(&d, "v", 1);
      bson_append_iter(&d, "key", 3, &*key);
      AppendStr(&d, "name", *iname);
      AppendStr(&d, "ns", req.db + "." + name);
      bson_iter_t it;
      s.Iter(&it);
      while (bson_iter_next(&it)) {
        std::string_view k = bson_iter_key(&it);
        if (k != "key" && k != "name" && k != "v" && k != "ns") bson_append_iter(&d, k.data(), int(k.size()), &it);
      }
      AppendRecord(*ix, internal::ToBytes(&d));
      bson_destroy(&d);
      if (Collection* ns = FindColl(req.db, "system.namespaces")) {
        bson_t e = BSON_INITIALIZER;
        AppendStr(&e, "name", req.db + "." + name + ".$" + *iname);
        AppendRecord(*ns, internal::ToBytes(&e));
        bson_destroy(&e);
      }
      ++after;
    }
    auto b = NewBson();
    BSON_APPEND_INT32(b.get(), "numIndexesBefore", before);
    BSON_APPEND_INT32(b.get(), "numIndexesAfter", after);
    return Ok(b.get());
  }

  Reply ServerStatus(const Request& req) {
    auto b = NewBson();
    BSON_APPEND_UTF8(b.get(), "host", Address(req.member->index).c_str());
    BSON_APPEND_UTF8(b.get(), "version", "5.0.0");
    BSON_APPEND_UTF8(b.get(), "process", opts.topology == Topology::kRouter ? "router" : "server");
    return Ok(b.get());
  }

  Reply ReplSetGetStatus(const Request& req) {
    if (!IsSet()) return Error(76, "not running with --replSet");
    auto b = NewBson();
    AppendStr(b.get(), "set", opts.set_name);
    bson_t arr;
    BSON_APPEND_ARRAY_BEGIN(b.get(), "members", &arr);
    for (size_t i = 0; i < members.size(); ++i) {
      bson_t d;
      std::string k = std::to_string(i);
      bson_append_document_begin(&arr, k.c_str(), int(k.size()), &d);
      BSON_APPEND_INT32(&d, "_id", int32_t(i));
      AppendStr(&d, "name", Address(int(i)));
      bool up = members[i]->running;
      BSON_APPEND_DOUBLE(&d, "health", up ? 1.0 : 0.0);
      bool prim = primary.load() == int(i);
      BSON_APPEND_INT32(&d, "state", !up ? 8 : (prim ? 1 : 2));
      BSON_APPEND_UTF8(&d, "stateStr", !up ? "(not reachable/healthy)" : (prim ? "PRIMARY" : "SECONDARY"));
      if (int(i) == req.member->index) BSON_APPEND_BOOL(&d, "self", true);
      bson_append_document_end(&arr, &d);
    }
    bson_append_array_end(b.get(), &arr);
    return Ok(b.get());
  }
};

// ---------------------------------------------------------------- Server

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::Start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  int n = 1;
  if (options.topology == Topology::kReplicaSet) {
    if (options.members < 1 || options.members > 16) return std::unexpected(std::string("members must be 1..16"));
    if (options.primary < -1 || options.primary >= options.members)
      return std::unexpected(std::string("primary must name a member or be -1"));
    if (options.set_name.empty()) return std::unexpected(std::string("a replica set needs a name"));
    n = options.members;
    impl->primary = options.primary;
    impl->oplog_coll = "oplog.rs";
  } else if (options.topology == Topology::kConfigServer) {
    impl->oplog_coll = "oplog.$main";
  }
  if (options.max_wire_version < 6 || options.max_wire_version > 17)
    return std::unexpected(std::string("max_wire_version must be 6..17"));
  if (options.max_batch_bytes < 1024) return std::unexpected(std::string("max_batch_bytes too small"));
  {
    std::lock_guard l(impl->store.mu);
    if (!impl->oplog_coll.empty()) {
      bson_t o = BSON_INITIALIZER;
      AppendStr(&o, "create", impl->oplog_coll);
      BSON_APPEND_BOOL(&o, "capped", true);
      BSON_APPEND_INT64(&o, "size", options.oplog_max_bytes);
      if (options.oplog_max_docs > 0) BSON_APPEND_INT64(&o, "max", options.oplog_max_docs);
      BSON_APPEND_BOOL(&o, "autoIndexId", false);
      auto r = impl->CreateLocked("local", impl->oplog_coll, true, options.oplog_max_bytes, options.oplog_max_docs,
                                  internal::ToBytes(&o));
      bson_destroy(&o);
      if (!r) return std::unexpected(r.error().errmsg);
    }
    if (options.topology == Topology::kRouter) {
      (void)impl->CreateLocked("config", "settings", false, 0, 0, "");
      (void)impl->CreateLocked("config", "locks", false, 0, 0, "");
      bson_t lock = BSON_INITIALIZER;
      BSON_APPEND_UTF8(&lock, "_id", "balancer");
      BSON_APPEND_INT32(&lock, "state", 0);
      BSON_APPEND_UTF8(&lock, "who", "");
      BSON_APPEND_UTF8(&lock, "why", "");
      (void)impl->InsertLocked("config", "locks", Raw::Of(&lock), nullptr);
      bson_destroy(&lock);
    }
  }
  for (int i = 0; i < n; ++i) {
    auto m = std::make_unique<Member>();
    m->index = i;
    m->port = options.base_port == 0 ? 0 : uint16_t(options.base_port + i);
    if (options.topology == Topology::kReplicaSet) m->name = options.set_name + "-" + std::to_string(i);
    else m->name = options.topology == Topology::kConfigServer ? "config" : "router";
    impl->members.push_back(std::move(m));
  }
  for (auto& m : impl->members)
    if (auto r = impl->Listen(*m); !r) return std::unexpected(r.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const Options& Server::options() const { return impl_->opts; }
int Server::MemberCount() const { return int(impl_->members.size()); }
uint16_t Server::Port(int member) const { return impl_->members.at(size_t(member))->port; }
std::string Server::Address(int member) const {
  (void)impl_->members.at(size_t(member));
  return impl_->Address(member);
}
std::vector<std::string> Server::Addresses() const {
  std::vector<std::string> out;
  for (int i = 0; i < MemberCount(); ++i) out.push_back(Address(i));
  return out;
}
std::string Server::MemberName(int member) const { return impl_->members.at(size_t(member))->name; }
int Server::Primary() const { return impl_->IsSet() ? impl_->primary.load() : 0; }
void Server::SetPrimary(int member) {
  if (impl_->IsSet() && member >= -1 && member < MemberCount()) impl_->primary = member;
}
void Server::StopMember(int member) { impl_->Stop(*impl_->members.at(size_t(member))); }
std::expected<void, std::string> Server::RestartMember(int member) {
  Member& m = *impl_->members.at(size_t(member));
  if (m.running) return {};
  if (m.acceptor.joinable()) m.acceptor.join();
  return impl_->Listen(m);
}
bool Server::IsRunning(int member) const { return impl_->members.at(size_t(member))->running; }
void Server::DropConnections() {
  for (auto& m : impl_->members) impl_->Drop(*m);
}
void Server::DropConnections(int member) { impl_->Drop(*impl_->members.at(size_t(member))); }

std::string Server::OplogNamespace() const {
  return impl_->oplog_coll.empty() ? std::string() : impl_->oplog_db + "." + impl_->oplog_coll;
}

std::expected<void, std::string> Server::CreateCollection(const std::string& db, const std::string& coll, bool capped,
                                                           int64_t max_bytes, int64_t max_docs, const Bson& options) {
  std::string opt = options;
  if (opt.empty()) {
    bson_t o = BSON_INITIALIZER;
    AppendStr(&o, "create", coll);
    if (capped) {
      BSON_APPEND_BOOL(&o, "capped", true);
      BSON_APPEND_INT64(&o, "size", max_bytes);
      if (max_docs != 0) BSON_APPEND_INT64(&o, "max", max_docs);
    }
    opt = internal::ToBytes(&o);
    bson_destroy(&o);
  }
  std::lock_guard l(impl_->store.mu);
  auto r = impl_->CreateLocked(db, coll, capped, max_bytes, max_docs, opt);
  if (!r) return std::unexpected(r.error().errmsg);
  return {};
}

bool Server::DropCollection(const std::string& db, const std::string& coll) {
  std::lock_guard l(impl_->store.mu);
  return impl_->DropLocked(db, coll);
}

std::expected<Bson, std::string> Server::Insert(const std::string& db, const std::string& coll, const Bson& doc) {
  bson_t check;
  if (doc.size() < 5 || !bson_init_static(&check, reinterpret_cast<const uint8_t*>(doc.data()), doc.size()))
    return std::unexpected(std::string("not a BSON document"));
  std::lock_guard l(impl_->store.mu);
  std::string stored;
  if (auto e = impl_->InsertLocked(db, coll, Raw::Of(doc), &stored)) return std::unexpected(e->errmsg);
  return stored;
}

std::expected<Bson, std::string> Server::Upsert(const std::string& db, const std::string& coll, const Bson& doc) {
  auto id = Raw::Of(doc).Get("_id");
  if (!id) return Insert(db, coll, doc);
  std::lock_guard l(impl_->store.mu);
  Collection* c = impl_->FindColl(db, coll);
  if (c && c->id_index) {
    auto hit = c->ids.find(IdKey(*id));
    if (hit != c->ids.end()) {
      if (auto i = c->Find(hit->second)) {
        Record& r = c->records[*i];
        c->bytes += int64_t(doc.size()) - int64_t(r.doc.size());
        r = MakeRecord(r.id, doc);
        if (db != "local") {
          bson_t o2 = BSON_INITIALIZER;
          bson_append_iter(&o2, "_id", 3, &*id);
          impl_->LogWriteLocked("u", c->ns(), doc, internal::ToBytes(&o2));
          bson_destroy(&o2);
        }
        impl_->store.Notify();
        return doc;
      }
    }
  }
  std::string stored;
  if (auto e = impl_->InsertLocked(db, coll, Raw::Of(doc), &stored)) return std::unexpected(e->errmsg);
  return stored;
}

void Server::AppendOplog(const Bson& entry) {
  std::lock_guard l(impl_->store.mu);
  Collection* o = impl_->Oplog();
  if (!o) return;
  impl_->AppendRecord(*o, entry);
  impl_->store.Notify();
}

std::pair<Timestamp, int64_t> Server::AppendOplogEntry(std::optional<Timestamp> ts, std::optional<int64_t> h,
                                                       const Bson& o) {
  std::lock_guard l(impl_->store.mu);
  Timestamp t = ts ? *ts : Timestamp::FromValue(impl_->NextTsLocked());
  int64_t hash = h ? *h : impl_->RandomHash();
  Collection* oplog = impl_->Oplog();
  if (oplog) {
    impl_->AppendRecord(*oplog, OplogEntry(t, hash, "n", "", o));
    impl_->store.Notify();
  }
  return {t, hash};
}

void Server::GenerateOplog(int64_t n, int64_t approx_bytes) {
  std::lock_guard l(impl_->store.mu);
  Collection* oplog = impl_->Oplog();
  if (!oplog || n <= 0) return;
  // Fixed part of an entry is ~120 bytes; the payload string fills the rest.
  int64_t pad = std::max<int64_t>(1, approx_bytes - 125);
  std::string payload(size_t(pad), 'x');
  bson_t o = BSON_INITIALIZER;
  bson_t e = BSON_INITIALIZER;
  for (int64_t k = 0; k < n; ++k) {
    bson_reinit(&o);
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(&o, "_id", &oid);
    BSON_APPEND_INT64(&o, "n", k);
    bson_append_utf8(&o, "payload", 7, payload.data(), int(payload.size()));
    Timestamp ts = Timestamp::FromValue(impl_->NextTsLocked());
    bson_reinit(&e);
    bson_append_timestamp(&e, "ts", 2, ts.t, ts.i);
    bson_append_int64(&e, "t", 1, 1);
    bson_append_int64(&e, "h", 1, impl_->RandomHash());
    bson_append_int32(&e, "v", 1, 2);
    BSON_APPEND_UTF8(&e, "op", "i");
    BSON_APPEND_UTF8(&e, "ns", "bench.docs");
    BSON_APPEND_DOCUMENT(&e, "o", &o);
    impl_->AppendRecord(*oplog, internal::ToBytes(&e));
  }
  bson_destroy(&o);
  bson_destroy(&e);
  impl_->store.Notify();
}

Timestamp Server::NextTimestamp() {
  std::lock_guard l(impl_->store.mu);
  return Timestamp::FromValue(impl_->NextTsLocked());
}

int64_t Server::RollbackOplog(Timestamp keep_through, const std::vector<Bson>& divergent) {
  std::lock_guard l(impl_->store.mu);
  Collection* o = impl_->Oplog();
  if (!o) return 0;
  int64_t removed = 0;
  for (size_t i = o->records.size(); i-- > 0;) {
    const Record& r = o->records[i];
    if (r.has_ts && r.ts != 0 && r.ts > keep_through.Value()) {
      o->EraseAt(i);
      ++removed;
    }
  }
  // Later automatic timestamps continue after what is left.
  impl_->store.last_ts = 0;
  for (const auto& r : o->records)
    if (r.has_ts) impl_->store.last_ts = std::max(impl_->store.last_ts, r.ts);
  for (const auto& d : divergent) impl_->AppendRecord(*o, d);
  impl_->store.Notify();
  return removed;
}

int64_t Server::TruncateOplog(int64_t n) { return TruncateCollection(impl_->oplog_db, impl_->oplog_coll, n); }

int64_t Server::TruncateCollection(const std::string& db, const std::string& coll, int64_t n) {
  std::lock_guard l(impl_->store.mu);
  Collection* c = impl_->FindColl(db, coll);
  if (!c) return 0;
  int64_t removed = 0;
  while (removed < n && !c->records.empty()) {
    c->EraseAt(0);
    ++removed;
  }
  impl_->store.Notify();
  return removed;
}

std::vector<Bson> Server::ReadCollection(const std::string& db, const std::string& coll) const {
  std::lock_guard l(impl_->store.mu);
  std::vector<Bson> out;
  if (Collection* c = impl_->FindColl(db, coll))
    for (const auto& r : c->records) out.push_back(r.doc);
  return out;
}

std::vector<Bson> Server::ReadOplog() const {
  if (impl_->oplog_coll.empty()) return {};
  return ReadCollection(impl_->oplog_db, impl_->oplog_coll);
}

int64_t Server::CountDocuments(const std::string& db, const std::string& coll) const {
  std::lock_guard l(impl_->store.mu);
  Collection* c = impl_->FindColl(db, coll);
  return c ? int64_t(c->records.size()) : 0;
}

bool Server::CollectionExists(const std::string& db, const std::string& coll) const {
  std::lock_guard l(impl_->store.mu);
  return impl_->FindColl(db, coll) != nullptr;
}

std::optional<Bson> Server::LastOplogEntry() const {
  std::lock_guard l(impl_->store.mu);
  Collection* o = impl_->Oplog();
  if (!o || o->records.empty()) return std::nullopt;
  return o->records.back().doc;
}

void Server::FailNext(const FailSpec& spec) {
  std::lock_guard l(impl_->obs_mu);
  FailSpec s = spec;
  if (s.code == 0) s.code = 1;
  if (s.times == 0) return;
  impl_->failures.push_back(s);
}

void Server::FailNext(const std::string& command, int code, const std::string& errmsg) {
  FailSpec s;
  s.command = command;
  s.code = code;
  s.errmsg = errmsg;
  FailNext(s);
}

void Server::ClearFailures() {
  std::lock_guard l(impl_->obs_mu);
  impl_->failures.clear();
}

void Server::DelayCommand(const std::string& command, std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->obs_mu);
  if (delay.count() <= 0) impl_->delays.erase(Lower(command));
  else impl_->delays[Lower(command)] = delay;
}

int64_t Server::CommandCount(const std::string& command) const {
  std::lock_guard l(impl_->obs_mu);
  auto it = impl_->counts.find(Lower(command));
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, int64_t> Server::CommandCounts() const {
  std::lock_guard l(impl_->obs_mu);
  return impl_->counts;
}

std::vector<ReceivedCommand> Server::RecentCommands() const {
  std::lock_guard l(impl_->obs_mu);
  return {impl_->recent.begin(), impl_->recent.end()};
}

void Server::ResetObservations() {
  std::lock_guard l(impl_->obs_mu);
  impl_->counts.clear();
  impl_->recent.clear();
}

int64_t Server::OpenCursors() const {
  int64_t n = 0;
  for (auto& m : impl_->members) {
    std::lock_guard l(m->mu);
    n += int64_t(m->cursors.size());
  }
  return n;
}

int64_t Server::OpenConnections() const {
  int64_t n = 0;
  for (auto& m : impl_->members) {
    std::lock_guard l(m->mu);
    for (auto& c : m->conns) n += c->done ? 0 : 1;
  }
  return n;
}

}  // namespace vexno_test
