// The in-memory Vexno test server: public helpers, start-up and shutdown.
// The layout of the server is described in vexno_server_impl.h.
#include "tests/support/vexno_server.h"

#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

// Converts documents between JSON and raw BSON, builds and reads oplog entries, and brings a
// server up and down. Start works in a fixed order: it checks the options, fills the store with
// the collections the topology needs, creates the members, and opens their listeners last, so that
// a client can never connect to a half-built server. The Impl it fills passes to the Server, and
// destroying it stops the members.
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
  // Five bytes is the smallest BSON document, a four-byte length and a closing zero. Shorter
  // input, such as the empty string, is turned away before libbson sees it.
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
  // The entry always has an "o" field: a value too short to be a document is written as {}.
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
  // Both types are checked first because the bson_iter readers below do not report a mismatch to
  // the caller.
  if (!ts || !h || !BSON_ITER_HOLDS_TIMESTAMP(&*ts) || !BSON_ITER_HOLDS_INT64(&*h)) return std::nullopt;
  Timestamp t;
  bson_iter_timestamp(&*ts, &t.t, &t.i);
  return std::make_pair(t, bson_iter_int64(&*h));
}

// The body runs before the fields are destroyed, so the store still exists while members stop.
Server::Impl::~Impl() {
  for (auto& m : members) Stop(*m);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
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
    // The lock covers only the set-up of the store and is released before any listener opens.
    scrivel::MutexLock l(impl->store.mu);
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
    // With base_port 27000, three members get 27000, 27001 and 27002; 0 leaves the choice to the
    // system.
    m->port = options.base_port == 0 ? 0 : uint16_t(options.base_port + i);
    if (options.topology == Topology::kReplicaSet) m->name = options.set_name + "-" + std::to_string(i);
    else m->name = options.topology == Topology::kConfigServer ? "config" : "router";
    impl->members.push_back(std::move(m));
  }
  // The member list is complete by now, so it does not grow while clients are being served. If one
  // Listen fails, returning destroys impl, which stops the members already started.
  for (auto& m : impl->members)
    if (auto r = impl->Listen(*m); !r) return std::unexpected(r.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const Options& Server::options() const { return impl_->opts; }

}  // namespace vexno_test
