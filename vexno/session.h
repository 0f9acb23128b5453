// Sessions, databases, collections, queries and cursors of the Vexno client.
//
// A Session is a handle on a pool of connections to one deployment (a
// replica set found from seeds, or one server dialled directly). Session
// handles are cheap to copy (they share state); Copy() makes an
// independent session over the same connections with the same settings.
// One Session may be used from several threads at once: every operation
// takes a connection from the pool for its duration. Close() ends the use
// of this session; the connections go when the last session over them is
// closed or destroyed. Operations on a closed session fail.
//
// A Cursor holds one connection while it lives (it keeps the connections
// open even after its session is closed) and is used by one thread.
//
// Errors carry the driver's or the server's own text (so a caller can
// recognise, say, "norepl"). No error or log text ever holds a password.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scrivel/error.h"
#include "vexno/bson.h"

namespace vexno {

template <class T>
using Result = std::expected<T, scrivel::Error>;

// What a dial hands to the driver.
struct DialInfo {
  std::vector<std::string> Addrs{};  // "host:port"
  // false: treat Addrs as seeds, discover the replica set, follow its
  // primary. true: use only the one address, whatever its role.
  bool Direct = false;
  std::chrono::milliseconds Timeout{60000};  // how long to look for a server
  std::string Database{};                    // unused by the agent (empty)
  std::string Username{};                    // non-empty: log in against "admin"
  std::string Password{};
};

enum class Mode { Strong, Eventual };

struct WriteConcern {
  int W = 1;
  std::chrono::milliseconds WTimeout{0};  // 0: no limit
};

class Collection;
class Database;
class Cursor;
class Query;
struct SessionState;

// True for the error that a query matching nothing returns.
bool IsNotFound(const scrivel::Error& err);

// What kind of failure an error of the client library is, told apart
// without the library's own codes.
enum class ErrorCategory {
  Other,           // none of the kinds below (and any error not from the library)
  Network,         // a connection failed or broke
  Authentication,  // the login was refused
  NoServer,        // no suitable server answered in time
  Server,          // the server answered with an error of its own
};
// The category of a failure that the library reports as (domain, code).
ErrorCategory CategoryOf(uint32_t domain, uint32_t code);
// The category of an error that this layer returned; Other for any other.
ErrorCategory CategoryOf(const scrivel::Error& err);

class Session {
 public:
  Session() = default;  // an unusable, empty handle

  // A new session over the same connections, with this one's mode and
  // write concern.
  Session Copy() const;
  // Ends this session. Idempotent.
  void Close();
  bool valid() const { return state_ != nullptr; }

  // Strong: read from and write to the primary. Eventual: read from any
  // server the session holds. Does not force a reconnection.
  void SetMode(Mode mode);
  Mode mode() const;
  // Write concern of later writes through this session (and its copies).
  void SetSafe(const WriteConcern& wc);

  // Addresses of the servers the session currently sees alive.
  std::vector<std::string> LiveServers() const;
  // Names of the non-empty databases, sorted.
  [[nodiscard]] Result<std::vector<std::string>> DatabaseNames() const;
  Database DB(const std::string& name) const;
  // Runs a command against "admin".
  [[nodiscard]] Result<Document> Run(const Document& cmd) const;

 private:
  friend Result<Session> Dial(const DialInfo& info);
  friend class Database;
  friend class Collection;
  friend class Query;
  std::shared_ptr<SessionState> state_;
};

// Connects, and returns only after a server has answered a ping within
// info.Timeout (and, with a user name, the login against "admin"
// succeeded); otherwise the driver's error. A new session is Strong and
// uses the driver's default write concern. Writes are never retried.
[[nodiscard]] Result<Session> Dial(const DialInfo& info);

class Database {
 public:
  const std::string& Name() const { return name_; }
  Collection C(const std::string& name) const;
  // Collection names, sorted, names containing "$" left out.
  [[nodiscard]] Result<std::vector<std::string>> CollectionNames() const;
  [[nodiscard]] Result<Document> Run(const Document& cmd) const;
  const Session& session() const { return session_; }

 private:
  friend class Session;
  Database(Session s, std::string name) : session_(std::move(s)), name_(std::move(name)) {}
  Session session_;
  std::string name_;
};

class Collection {
 public:
  Collection() = default;
  const std::string& Name() const { return name_; }
  // "<database>.<collection>"
  std::string FullName() const { return db_ + "." + name_; }
  Database DB() const { return session_.DB(db_); }
  const Session& session() const { return session_; }

  // Number of documents matching `selector` (0 for a missing collection).
  [[nodiscard]] Result<int64_t> Count(const Document& selector) const;
  Query Find(const Document& selector) const;
  // Inserts `doc` exactly as built: field order kept, no "_id" added.
  // Fails with the server's text on a command error, a write error or a
  // write-concern error.
  scrivel::Error Insert(const Document& doc) const;
  // Replaces / updates the document whose "_id" is `id`. UpdateId fails
  // with a not-found error when none matches.
  scrivel::Error UpdateId(const Value& id, const Document& update) const;
  scrivel::Error UpsertId(const Value& id, const Document& doc) const;

 private:
  friend class Database;
  friend class Query;
  Collection(Session s, std::string db, std::string name)
      : session_(std::move(s)), db_(std::move(db)), name_(std::move(name)) {}
  Session session_;
  std::string db_;
  std::string name_;
};

class Query {
 public:
  Query& Sort(const Document& sort);  // e.g. {$natural: -1}
  Query& Limit(int64_t n);
  Query& BatchSize(int32_t n);
  Query& OplogReplay();
  // A tailable cursor that waits up to `await` per read for new data
  // (sent as the getMore's maxTimeMS). REQUIRES: `await` well under the
  // sockets' 60-second read time-out.
  Query& Tailable(std::chrono::milliseconds await);
  // The first matching document, or a not-found error (IsNotFound).
  [[nodiscard]] Result<Document> One() const;
  // A cursor over the results. Errors surface through the cursor.
  Cursor Iter() const;

 private:
  friend class Collection;
  explicit Query(Collection c, Document selector) : coll_(std::move(c)), selector_(std::move(selector)) {}
  Collection coll_;
  Document selector_;
  std::optional<Document> sort_;
  int64_t limit_ = 0;
  int32_t batchSize_ = 0;
  bool oplogReplay_ = false;
  bool single_ = false;  // one batch, then the cursor ends (One)
  bool tailable_ = false;
  std::chrono::milliseconds await_{0};
};

class Cursor {
 public:
  Cursor();
  ~Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;

  // Reads the next document into *out. False when none was read; then
  // Err() tells an error, Timeout() a tailable read that waited without
  // data (the cursor lives; read again), and otherwise the cursor has
  // ended. An empty first batch counts as a time-out only after one more
  // read that waited on the server. The document's bytes are copied once
  // out of the driver's batch; documents of one cursor may share a
  // buffer, which lives as long as any of them.
  bool Next(Document* out);
  // Next without the copy: *out is lent the document's bytes inside the
  // driver's batch, valid until the cursor's next read, Close or
  // destruction. For a reader that uses each document at once.
  bool NextLent(std::span<const uint8_t>* out);
  // True when the last document read was the first of a batch that its
  // read fetched from the server (a round trip); false when it came out of
  // the batch at hand, or when the read gave no document.
  bool NewBatch() const;
  scrivel::Error Err() const;
  bool Timeout() const;
  // Releases the cursor (killing it on the server) and its connection.
  void Close();

 private:
  friend class Query;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexno
