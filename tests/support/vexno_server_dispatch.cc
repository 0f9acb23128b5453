// The command table of the test server: authentication, injected delays and
// failures, then the handler of each command.
#include <cstdio>

#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

namespace {

// `executed` with a writeConcernError {code, errmsg} added.
Reply WithWriteConcernError(Reply executed, const FailSpec& f) {
  // This is a view into executed.body, not a copy, so executed has to outlive the copying below.
  bson_t done;
  if (executed.close || executed.none ||
      !bson_init_static(&done, reinterpret_cast<const uint8_t*>(executed.body.data()), executed.body.size()))
    return executed;
  auto b = NewBson();
  // Leaving out an existing writeConcernError prevents the reply from carrying that key twice.
  bson_copy_to_excluding_noinit(&done, b.get(), "writeConcernError", nullptr);
  bson_t wce;
  BSON_APPEND_DOCUMENT_BEGIN(b.get(), "writeConcernError", &wce);
  BSON_APPEND_INT32(&wce, "code", f.code == 0 ? 64 : f.code);
  AppendStr(&wce, "errmsg", f.errmsg);
  bson_append_document_end(b.get(), &wce);
  return FromBson(b.get());
}

}  // namespace

// Takes the command name from the first key of the body and runs the steps in a fixed order:
// record, authentication, delay, scripted failure, execution. Commands refused for lack of
// authentication are therefore still counted. Handshakes skip both delays and failures.
Reply Server::Impl::Dispatch(Request& req) {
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
      // The delay is copied out so that obs_mu is not held during the wait, which would block the
      // observations of other connections.
      scrivel::MutexLock l(obs_mu);
      if (auto d = delays.find(n); d != delays.end()) delay = d->second;
    }
    if (delay.count() > 0) {
      scrivel::MutexLock l(store.mu);
      // The predicate looks only at closing, so store changes signalled on the same condition
      // variable do not cut the delay short.
      store.cv.WaitUntil(store.mu, std::chrono::steady_clock::now() + delay, [&] { return req.conn->closing.load(); });
      if (req.conn->closing) return Reply::Close();
    }
    std::string coll = req.Coll();
    // A command without a collection passes an empty namespace, which matches only failures that
    // name no namespace themselves.
    if (auto f = TakeFailure(n, coll.empty() ? std::string() : req.db + "." + coll)) {
      if (f->mode == FailMode::kCloseConnection) return Reply::Close();
      // The command takes full effect and its reply is thrown away, so the client cannot tell from
      // the dropped connection whether it ran.
      if (f->mode == FailMode::kCloseAfterExecute) {
        (void)Execute(req);
        return Reply::Close();
      }
      if (f->mode == FailMode::kWriteConcernError) return WithWriteConcernError(Execute(req), *f);
      // Answers with an empty batch and id 0 without running the command. For a getMore, the real
      // cursor stays in the registry although the client is told it has ended.
      if (f->mode == FailMode::kEndCursor) {
        auto b = NewBson();
        bson_t cursor, batch;
        BSON_APPEND_DOCUMENT_BEGIN(b.get(), "cursor", &cursor);
        BSON_APPEND_ARRAY_BEGIN(&cursor, n == "find" ? "firstBatch" : "nextBatch", &batch);
        bson_append_array_end(&cursor, &batch);
        BSON_APPEND_INT64(&cursor, "id", 0);
        AppendStr(&cursor, "ns", req.db + "." + coll);
        bson_append_document_end(b.get(), &cursor);
        return Ok(b.get());
      }
      // The reply itself is ok, with the failure placed on the first item of the batch. Nothing is
      // executed, hence n is 0.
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

// Compares against lname, so command names match in any letter case. It makes no authentication or
// role check itself: Dispatch has done the former, and handlers such as Find call CheckRead for
// the latter.
Reply Server::Impl::Execute(Request& req) {
  const std::string& n = req.lname;
  if (n == "ismaster" || n == "hello") return Hello(req);
  if (n == "ping") return Ok();
  if (n == "buildinfo") return BuildInfo();
  if (n == "endsessions" || n == "killsessions" || n == "refreshsessions") return Ok();
  if (n == "saslstart" || n == "saslcontinue") return Sasl(req);
  // A fixed reply that reports no error; no earlier write is consulted.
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
  // The client's own spelling is echoed here, not the lowercase form used for matching.
  return Error(kCommandNotFound, "no such command: '" + req.name + "'");
}

// Returns the refusal to send, or nullopt to go ahead. In a set whose primary is member 0, a read
// on member 1 without secondary_ok is refused. GetMore does not call this, so an open cursor can
// still be read after the primary moves.
std::optional<Reply> Server::Impl::CheckRead(const Request& req) {
  if (IsSet() && primary.load() != req.member->index && !req.secondary_ok)
    return Error(kNotPrimaryNoSecondaryOk, "not master and slaveOk=false");
  return std::nullopt;
}

// Follows the same convention as CheckRead, but secondary_ok makes no difference to a write.
std::optional<Reply> Server::Impl::CheckWrite(const Request& req) {
  if (!Writable(*req.member)) return Error(kNotWritablePrimary, "not master");
  return std::nullopt;
}

// Runs one step of a SCRAM exchange whose state lives on the connection between requests. A
// saslStart replaces any exchange in progress, and a saslContinue needs one. With no user
// configured, every attempt fails.
Reply Server::Impl::Sasl(Request& req) {
  if (opts.user.empty()) return Error(18, "Authentication failed.");
  Conn& c = *req.conn;
  bool start = req.lname == "saslstart";
  if (start) {
    auto mech = AsString(req.Get("mechanism")).value_or("");
    if (mech != "SCRAM-SHA-256" || req.db != "admin") {
      // Dropping the old state means a rejected start cannot be followed by continuing an earlier
      // exchange.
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
  // The payload is accepted as binary or as a string; if it is absent or of another type, Step
  // receives an empty one.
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
    // A failed step ends the exchange, so the client has to begin again with saslStart; a further
    // saslContinue finds no state.
    c.scram.reset();
    return Error(18, "Authentication failed.");
  }
  auto b = NewBson();
  BSON_APPEND_INT32(b.get(), "conversationId", 1);
  BSON_APPEND_BOOL(b.get(), "done", step->done);
  bson_append_binary(b.get(), "payload", 7, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(step->payload.data()), uint32_t(step->payload.size()));
  // From here on Dispatch lets the connection's other commands through. The finished exchange is
  // discarded, so it cannot be continued.
  if (step->done) {
    c.authenticated = true;
    c.scram.reset();
  }
  return Ok(b.get());
}

}  // namespace vexno_test
