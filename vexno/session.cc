#include <algorithm>
#include <cctype>
#include <cstring>

#include "vexno/driver.h"
#include "vexno/session.h"
#include "vexno/uri.h"

#include <sys/mman.h>
#include <unistd.h>

namespace vexno {

namespace {

// Sockets wait this long for a reply; tailing waits must stay well below.
constexpr int32_t kSocketTimeoutMS = 60000;
// The driver's own default: a silent peer is given up after this long
// even when the dial may look for a server for longer.
constexpr int32_t kMaxConnectTimeoutMS = 10000;

struct NotFoundDetail : scrivel::ErrorDetail {};

scrivel::Error NotFound() {
  scrivel::Error e = scrivel::Error::Plain("not found");
  return e.WithDetail(std::make_shared<NotFoundDetail>(), e.TypeName());
}

scrivel::Error Closed() { return scrivel::Error::Plain("session closed"); }

void DiscardDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

// "host:port", "host" or "[v6]:port", with nothing that the driver's
// connection-string parser would read as anything else.
bool ValidAddress(const std::string& a) {
  if (a.empty()) return false;
  size_t hostEnd;
  if (a[0] == '[') {
    hostEnd = a.find(']');
    if (hostEnd == std::string::npos || hostEnd == 1) return false;
    for (size_t i = 1; i < hostEnd; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(a[i])) && a[i] != ':' && a[i] != '.') return false;
    ++hostEnd;
  } else {
    hostEnd = a.find(':');
    if (hostEnd == std::string::npos) hostEnd = a.size();
    if (hostEnd == 0) return false;
    for (size_t i = 0; i < hostEnd; ++i) {
      unsigned char c = static_cast<unsigned char>(a[i]);
      if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
  }
  if (hostEnd == a.size()) return true;
  if (a[hostEnd] != ':' || hostEnd + 1 == a.size() || a.size() - hostEnd - 1 > 5) return false;
  for (size_t i = hostEnd + 1; i < a.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(a[i]))) return false;
  return std::stoi(a.substr(hostEnd + 1)) <= 65535;
}

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

// A bson_t that is destroyed with its scope.
struct OwnedBson {
  OwnedBson() { bson_init(&b); }
  ~OwnedBson() { bson_destroy(&b); }
  OwnedBson(const OwnedBson&) = delete;
  OwnedBson& operator=(const OwnedBson&) = delete;
  bson_t* get() { return &b; }
  bson_t b;
};

// Text of a failed write that the driver reported as a success: the
// reply's write errors and write-concern error, or an ok of 0.
scrivel::Error WriteReplyError(const bson_t* reply) {
  bson_iter_t it, sub;
  if (bson_iter_init_find(&it, reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &sub)) {
    while (bson_iter_next(&sub)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&sub)) continue;
      bson_iter_t e;
      if (bson_iter_recurse(&sub, &e) && bson_iter_find(&e, "errmsg") && BSON_ITER_HOLDS_UTF8(&e))
        return scrivel::Error::Plain(bson_iter_utf8(&e, nullptr));
      return scrivel::Error::Plain("write error");
    }
  }
  if (bson_iter_init_find(&it, reply, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
      bson_iter_recurse(&it, &sub)) {
    if (bson_iter_find(&sub, "errmsg") && BSON_ITER_HOLDS_UTF8(&sub))
      return scrivel::Error::Plain(bson_iter_utf8(&sub, nullptr));
    return scrivel::Error::Plain("write concern error");
  }
  if (bson_iter_init_find(&it, reply, "ok") && !bson_iter_as_bool(&it)) {
    if (bson_iter_init_find(&it, reply, "errmsg") && BSON_ITER_HOLDS_UTF8(&it))
      return scrivel::Error::Plain(bson_iter_utf8(&it, nullptr));
    return scrivel::Error::Plain("command failed");
  }
  return {};
}

int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

// Runs a write command (insert, update) exactly as built and checks the
// reply itself, which the driver reports as a success even when it holds
// write errors. *n receives the reply's count of matched documents.
scrivel::Error WriteCommand(const std::shared_ptr<SessionState>& state, const std::string& db,
                            const std::string& coll, const Document& cmd, int64_t* n) {
  ASSIGN_OR_RETURN(OpContext ctx, Acquire(state));
  CollectionPtr c(mongoc_client_get_collection(ctx.client.get(), db.c_str(), coll.c_str()));
  OwnedBson opts;
  if (ctx.wc) {
    mongoc_write_concern_t* wc = mongoc_write_concern_new();
    mongoc_write_concern_set_w(wc, ctx.wc->W);
    mongoc_write_concern_set_wtimeout_int64(wc, ctx.wc->WTimeout.count());
    mongoc_write_concern_append(wc, opts.get());
    mongoc_write_concern_destroy(wc);
  }
  bson_t body = View(cmd);
  OwnedBson reply;
  bson_error_t err;
  bool ok = mongoc_collection_write_command_with_opts(c.get(), &body, opts.get(), reply.get(), &err);
  // The server's own text comes first: the driver words a write-concern
  // error its own way ("Write Concern error: ..."), and callers recognise
  // errors such as "norepl" by the server's text.
  if (scrivel::Error e = WriteReplyError(reply.get()); !e.ok()) return e;
  if (!ok) return DriverError(err);
  if (n) *n = ReplyInt(reply.get(), "n");
  return {};
}

[[nodiscard]] Result<Document> RunCommand(const std::shared_ptr<SessionState>& state, const std::string& db, const Document& cmd) {
  ASSIGN_OR_RETURN(OpContext ctx, Acquire(state));
  ReadPrefsPtr prefs(NewReadPrefs(ctx.mode));
  bson_t body = View(cmd);
  OwnedBson reply;
  bson_error_t err;
  if (!mongoc_client_command_simple(ctx.client.get(), db.c_str(), &body, prefs.get(), reply.get(), &err))
    return std::unexpected(DriverError(err));
  return FromBson(reply.get());
}

}  // namespace

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DiscardDriverLog, nullptr);
  });
}

namespace {
thread_local uint64_t tCommands = 0;
void CommandStarted(const mongoc_apm_command_started_t*) { ++tCommands; }
}  // namespace

void CountCommands(mongoc_client_pool_t* pool) {
  // One set of callbacks for every pool: the pool copies them.
  static mongoc_apm_callbacks_t* const callbacks = [] {
    mongoc_apm_callbacks_t* c = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(c, CommandStarted);
    return c;
  }();
  mongoc_client_pool_set_apm_callbacks(pool, callbacks, nullptr);
}

uint64_t CommandsOnThisThread() { return tCommands; }

namespace {
// The driver starts itself when the program loads and keeps its
// performance counters in a shared-memory file named after the process
// id, which it removes only on a clean exit; the agent never exits
// cleanly, so every run would leave one behind, and a later process with
// the same id would find it taken and warn on standard error. The mapping
// stays valid once the name is gone, so the name is removed at once. The
// driver's log is routed away from standard error at load time as well.
const bool kDriverPrepared = [] {
  std::string name = "/mongoc-" + std::to_string(static_cast<long>(getpid()));
  shm_unlink(name.c_str());
  InitDriver();
  return true;
}();
}  // namespace

namespace {
struct CategoryDetail : scrivel::ErrorDetail {
  explicit CategoryDetail(ErrorCategory c) : category(c) {}
  ErrorCategory category;
};
}  // namespace

scrivel::Error DriverError(const bson_error_t& err) {
  scrivel::Error e = err.message[0] == '\0'
                         ? scrivel::PlainError("unknown driver error (domain %v, code %v)", err.domain, err.code)
                         : scrivel::Error::Plain(err.message);
  return e.WithDetail(std::make_shared<CategoryDetail>(CategoryOf(err.domain, err.code)), e.TypeName());
}

ErrorCategory CategoryOf(uint32_t domain, uint32_t code) {
  switch (domain) {
    case MONGOC_ERROR_STREAM:
      return ErrorCategory::Network;
    case MONGOC_ERROR_CLIENT:
      return code == MONGOC_ERROR_CLIENT_AUTHENTICATE ? ErrorCategory::Authentication : ErrorCategory::Other;
    case MONGOC_ERROR_SERVER_SELECTION:
      return ErrorCategory::NoServer;
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
      return ErrorCategory::Server;
    default:
      return ErrorCategory::Other;
  }
}

ErrorCategory CategoryOf(const scrivel::Error& err) {
  const auto* d = err.Detail<CategoryDetail>();
  return d ? d->category : ErrorCategory::Other;
}

bool IsNotFound(const scrivel::Error& err) { return err.Detail<NotFoundDetail>() != nullptr; }

mongoc_read_prefs_t* NewReadPrefs(Mode mode) {
  return mongoc_read_prefs_new(mode == Mode::Strong ? MONGOC_READ_PRIMARY : MONGOC_READ_NEAREST);
}

Result<OpContext> Acquire(const std::shared_ptr<SessionState>& state) {
  if (!state) return std::unexpected(Closed());
  std::shared_ptr<Pool> pool;
  OpContext ctx;
  {
    scrivel::MutexLock lock(state->mu);
    pool = state->pool;
    ctx.mode = state->mode;
    ctx.wc = state->wc;
  }
  if (!pool) return std::unexpected(Closed());
  ctx.client = PooledClient(std::move(pool));
  return ctx;
}

// ---------------------------------------------------------------- Dial

Result<Session> Dial(const DialInfo& info) {
  InitDriver();
  if (info.Addrs.empty()) return std::unexpected(scrivel::Error::Plain("no server addresses given"));
  if (info.Direct && info.Addrs.size() != 1)
    return std::unexpected(scrivel::Error::Plain("a direct dial takes exactly one server address"));
  for (const auto& addr : info.Addrs)
    if (!ValidAddress(addr)) return std::unexpected(scrivel::PlainError("invalid server address \"%v\"", addr));
  int64_t timeoutMS = std::max<int64_t>(1, info.Timeout.count());
  int32_t selectMS = int32_t(std::min<int64_t>(timeoutMS, INT32_MAX));
  const std::string text =
      UriBuilder(info.Addrs)
          // Without an explicit false, one seed would be used as a lone
          // server instead of a way into its replica set.
          .Direct(info.Direct)
          .SelectionTimeout(std::chrono::milliseconds(selectMS))
          .ConnectTimeout(std::chrono::milliseconds(std::min(selectMS, kMaxConnectTimeoutMS)))
          .SocketTimeout(std::chrono::milliseconds(kSocketTimeoutMS))
          // A write is sent once: the agent's writes are not idempotent on a
          // server that does not recognise a resent one.
          .RetryWrites(false)
          .Text();
  bson_error_t err;
  std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) return std::unexpected(DriverError(err));
  if (!info.Username.empty()) {
    if (!mongoc_uri_set_username(uri.get(), info.Username.c_str()))
      return std::unexpected(scrivel::Error::Plain("invalid user name (not UTF-8)"));
    if (!mongoc_uri_set_password(uri.get(), info.Password.c_str()))
      return std::unexpected(scrivel::Error::Plain("invalid password (not UTF-8)"));
    mongoc_uri_set_auth_source(uri.get(), "admin");
  }

  mongoc_client_pool_t* raw = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (!raw) return std::unexpected(DriverError(err));
  auto pool = std::make_shared<Pool>(raw);
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  // Before the first client is taken: clients copy the pool's callbacks.
  CountCommands(raw);

  // Any server that answers will do, as for a read in Eventual mode; a
  // Strong operation later waits for the primary.
  {
    PooledClient client(pool);
    ReadPrefsPtr prefs(mongoc_read_prefs_new(MONGOC_READ_NEAREST));
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    bool ok = mongoc_client_command_simple(client.get(), "admin", ping, prefs.get(), nullptr, &err);
    bson_destroy(ping);
    if (!ok) return std::unexpected(DriverError(err));
  }

  Session s;
  s.state_ = std::make_shared<SessionState>(std::move(pool), Mode::Strong, std::nullopt);
  return s;
}

// ---------------------------------------------------------------- Session

Session Session::Copy() const {
  Session s;
  if (!state_) return s;
  scrivel::MutexLock lock(state_->mu);
  s.state_ = std::make_shared<SessionState>(state_->pool, state_->mode, state_->wc);
  return s;
}

void Session::Close() {
  if (!state_) return;
  std::shared_ptr<Pool> last;
  {
    scrivel::MutexLock lock(state_->mu);
    last = std::move(state_->pool);
  }
  // `last` may be the final reference: the pool ends here, outside the lock.
}

void Session::SetMode(Mode mode) {
  if (!state_) return;
  scrivel::MutexLock lock(state_->mu);
  state_->mode = mode;
}

Mode Session::mode() const {
  if (!state_) return Mode::Strong;
  scrivel::MutexLock lock(state_->mu);
  return state_->mode;
}

void Session::SetSafe(const WriteConcern& wc) {
  if (!state_) return;
  scrivel::MutexLock lock(state_->mu);
  state_->wc = wc;
}

std::vector<std::string> Session::LiveServers() const {
  std::vector<std::string> out;
  auto ctx = Acquire(state_);
  if (!ctx) return out;
  size_t n = 0;
  mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(ctx->client.get(), &n);
  for (size_t i = 0; i < n; ++i) {
    // The driver lists only servers it has heard from; a server it lost
    // again is listed as Unknown.
    if (std::string_view(mongoc_server_description_type(sds[i])) == "Unknown") continue;
    out.emplace_back(mongoc_server_description_host(sds[i])->host_and_port);
  }
  mongoc_server_descriptions_destroy_all(sds, n);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> Session::DatabaseNames() const {
  // Asked without nameOnly so that each entry says whether it is empty.
  ASSIGN_OR_RETURN(Document reply, RunCommand(state_, "admin", DocumentBuilder().AppendInt32("listDatabases", 1).Build()));
  std::vector<std::string> names;
  bson_t b = View(reply);
  bson_iter_t it, dbs;
  if (bson_iter_init_find(&it, &b, "databases") && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &dbs)) {
    while (bson_iter_next(&dbs)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&dbs)) continue;
      bson_iter_t f;
      bson_iter_recurse(&dbs, &f);
      std::string name;
      bool empty = false;
      while (bson_iter_next(&f)) {
        std::string_view key = bson_iter_key(&f);
        if (key == "name" && BSON_ITER_HOLDS_UTF8(&f))
          name = bson_iter_utf8(&f, nullptr);
        else if (key == "empty")
          empty = bson_iter_as_bool(&f);
      }
      if (!name.empty() && !empty) names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

Database Session::DB(const std::string& name) const { return Database(*this, name); }

Result<Document> Session::Run(const Document& cmd) const { return RunCommand(state_, "admin", cmd); }

// ---------------------------------------------------------------- Database

Collection Database::C(const std::string& name) const { return Collection(session_, name_, name); }

Result<std::vector<std::string>> Database::CollectionNames() const {
  ASSIGN_OR_RETURN(OpContext ctx, Acquire(session_.state_));
  std::unique_ptr<mongoc_database_t, DatabaseDeleter> db(mongoc_client_get_database(ctx.client.get(), name_.c_str()));
  ReadPrefsPtr prefs(NewReadPrefs(ctx.mode));
  mongoc_database_set_read_prefs(db.get(), prefs.get());
  bson_error_t err;
  char** raw = mongoc_database_get_collection_names_with_opts(db.get(), nullptr, &err);
  if (!raw) return std::unexpected(DriverError(err));
  std::vector<std::string> names;
  for (char** p = raw; *p; ++p)
    if (!std::strchr(*p, '$')) names.emplace_back(*p);
  bson_strfreev(raw);
  std::sort(names.begin(), names.end());
  return names;
}

Result<Document> Database::Run(const Document& cmd) const { return RunCommand(session_.state_, name_, cmd); }

// ---------------------------------------------------------------- Collection

Result<int64_t> Collection::Count(const Document& selector) const {
  ASSIGN_OR_RETURN(OpContext ctx, Acquire(session_.state_));
  CollectionPtr c(mongoc_client_get_collection(ctx.client.get(), db_.c_str(), name_.c_str()));
  ReadPrefsPtr prefs(NewReadPrefs(ctx.mode));
  bson_t query = View(selector);
  bson_error_t err;
  // The only call that sends the plain {count, query} command; the
  // others send an aggregation or ignore the selector.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  int64_t n = mongoc_collection_count_with_opts(c.get(), MONGOC_QUERY_NONE, &query, 0, 0, nullptr, prefs.get(), &err);
#pragma GCC diagnostic pop
  if (n < 0) return std::unexpected(DriverError(err));
  return n;
}

Query Collection::Find(const Document& selector) const { return Query(*this, selector); }

scrivel::Error Collection::Insert(const Document& doc) const {
  Document cmd = DocumentBuilder()
                     .AppendString("insert", name_)
                     .Append("documents", Value::ArrayOf({Value::Doc(doc)}))
                     .AppendBool("ordered", true)
                     .Build();
  return WriteCommand(session_.state_, db_, name_, cmd, nullptr);
}

namespace {

Document UpdateCommand(const std::string& coll, const Value& id, const Document& update, bool upsert) {
  Document q = DocumentBuilder().Append("_id", id).Build();
  Document u = DocumentBuilder().AppendDocument("q", q).AppendDocument("u", update).AppendBool("upsert", upsert).Build();
  return DocumentBuilder()
      .AppendString("update", coll)
      .Append("updates", Value::ArrayOf({Value::Doc(u)}))
      .AppendBool("ordered", true)
      .Build();
}

}  // namespace

scrivel::Error Collection::UpdateId(const Value& id, const Document& update) const {
  int64_t n = 0;
  if (scrivel::Error e = WriteCommand(session_.state_, db_, name_, UpdateCommand(name_, id, update, false), &n); !e.ok())
    return e;
  return n == 0 ? NotFound() : scrivel::Error();
}

scrivel::Error Collection::UpsertId(const Value& id, const Document& doc) const {
  return WriteCommand(session_.state_, db_, name_, UpdateCommand(name_, id, doc, true), nullptr);
}

// ---------------------------------------------------------------- Query

Result<Document> Query::One() const {
  Query q = *this;
  q.limit_ = 1;
  q.single_ = true;
  q.tailable_ = false;
  Cursor c = q.Iter();
  Document d;
  if (c.Next(&d)) return d;
  if (scrivel::Error e = c.Err(); !e.ok()) return std::unexpected(e);
  return std::unexpected(NotFound());
}

}  // namespace vexno

#if defined(__SANITIZE_THREAD__)
// The driver's libraries are not built with ThreadSanitizer: they hand
// memory between their threads through atomic reference counts (shared
// snapshots of the topology) that it cannot see, so a buffer that one
// thread frees after another read it looks like a race. Every program that
// uses this layer leaves out reports with a frame in those libraries;
// races between our own frames still count. Weak, so that a program may
// bring its own list.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:libbson-1.0.so\n"
         "race:libmongoc-1.0.so\n";
}
#endif
