// The store: the catalog, the oplog and retried writes (all with the store
// lock held), and the direct access tests use to read and change it.
#include <algorithm>
#include <chrono>

#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

// Looks up without creating, so null means that the database or the collection is absent. The
// store's map owns the result, and a drop frees it, so the pointer must not outlive the hold on
// the lock.
Collection* Server::Impl::FindColl(const std::string& db, const std::string& name) {
  auto d = store.dbs.find(db);
  if (d == store.dbs.end()) return nullptr;
  auto c = d->second.find(name);
  return c == d->second.end() ? nullptr : c->second.get();
}

// Adds a document at the end of a collection and keeps its indexes, its byte count and the store's
// last_ts in step. It neither checks for a duplicate _id nor calls Notify; both are left to the
// caller.
void Server::Impl::AppendRecord(Collection& c, std::string doc) {
  // The index entries need the number that MakeRecord is about to use up and the document before
  // it is moved away, so they have to be made first.
  if (c.id_index)
    if (auto k = DocIdKey(doc)) c.ids[*k] = store.next_record;
  if (const char* f = c.KeyField())
    if (auto k = Collection::KeyOf(f, doc)) c.keyed.emplace(*k, store.next_record);
  c.bytes += int64_t(doc.size());
  Record r = MakeRecord(store.next_record++, std::move(doc));
  // An entry that brings a later timestamp pushes the automatic ones past it; an earlier one
  // changes nothing.
  if (r.has_ts && r.ts > store.last_ts) store.last_ts = r.ts;
  c.records.push_back(std::move(r));
  // The oldest records fall out until both bounds hold, and a bound of 0 is no bound. With
  // max_docs 4 the fifth append drops the first record. The newest record stays even if it is
  // larger than max_bytes on its own.
  if (c.capped) {
    while (c.records.size() > 1 &&
           ((c.max_bytes > 0 && c.bytes > c.max_bytes) || (c.max_docs > 0 && int64_t(c.records.size()) > c.max_docs)))
      c.EraseAt(0);
  }
}

// Lists a new collection in its database's system.namespaces and system.indexes, creating both
// when needed. For shop.orders with an _id index this adds the namespace "shop.orders", one index
// document and the namespace "shop.orders.$_id_".
void Server::Impl::CatalogAdd(const std::string& db, const std::string& coll, const std::string& options,
                              bool id_index) {
  auto& d = store.dbs[db];
  auto ensure = [&](const std::string& name) -> Collection& {
    auto& slot = d[name];
    if (!slot) {
      slot = std::make_unique<Collection>();
      slot->db = db;
      slot->name = name;
      // Catalog documents are written below without an _id, so there is nothing to index by it.
      slot->id_index = false;
    }
    return *slot;
  };
  // This has to be read before ensure creates the collection, or the database would not count as
  // fresh and system.indexes would go unlisted.
  bool fresh = d.find("system.namespaces") == d.end();
  // The reference is to the Collection behind the unique_ptr, so adding the next slot does not
  // move it.
  Collection& ns = ensure("system.namespaces");
  Collection& ix = ensure("system.indexes");
  auto add_ns = [&](const std::string& name, const std::string& opt) REQUIRES(store.mu) {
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

void Server::Impl::CatalogRemove(const std::string& db, const std::string& coll) {
  std::string full = db + "." + coll;
  if (Collection* ns = FindColl(db, "system.namespaces")) {
    // Going backwards keeps the positions still to be visited unchanged when a record is erased.
    for (size_t i = ns->records.size(); i-- > 0;) {
      auto name = AsString(Raw::Of(ns->records[i].doc).Get("name")).value_or("");
      // The ".$" suffix catches index namespaces such as "shop.orders.$_id_" but leaves a
      // neighbour such as "shop.orders2" alone.
      if (name == full || name.rfind(full + ".$", 0) == 0) ns->EraseAt(i);
    }
  }
  if (Collection* ix = FindColl(db, "system.indexes")) {
    for (size_t i = ix->records.size(); i-- > 0;)
      if (AsString(Raw::Of(ix->records[i].doc).Get("ns")).value_or("") == full) ix->EraseAt(i);
  }
}

// Checks the request, lists the collection in the catalog and then sets it up. The errors are all
// returned before anything is written, so a refused request leaves the store as it was.
std::expected<Collection*, CmdError> Server::Impl::CreateLocked(const std::string& db, const std::string& name,
                                                                bool capped, int64_t max_bytes, int64_t max_docs,
                                                                const std::string& options) {
  if (db.empty() || name.empty() || db.find_first_of("/\\. \"$") != std::string::npos ||
      (name.find('$') != std::string::npos && !(db == "local" && name == "oplog.$main")))
    return std::unexpected(CmdError{73, "Invalid namespace specified '" + db + "." + name + "'"});
  if (FindColl(db, name)) return std::unexpected(CmdError{kNamespaceExists, "collection already exists"});
  if (capped && max_bytes <= 0) return std::unexpected(CmdError{72, "the 'size' field is required when 'capped' is true"});
  // Collections in local get no _id index, so documents there may lack an _id or repeat one.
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

// A write to a missing collection creates it uncapped and without options. Unless the name is
// itself a catalog's, that adds catalog entries too.
std::expected<Collection*, CmdError> Server::Impl::GetOrCreate(const std::string& db, const std::string& name) {
  if (Collection* c = FindColl(db, name)) return c;
  return CreateLocked(db, name, false, 0, 0, "");
}

bool Server::Impl::DropLocked(const std::string& db, const std::string& name) {
  auto d = store.dbs.find(db);
  if (d == store.dbs.end() || !d->second.count(name)) return false;
  d->second.erase(name);
  CatalogRemove(db, name);
  // A database left with nothing but its catalog goes as well, and the next collection made there
  // starts a fresh catalog. all_of also holds for an empty map, which covers dropping the last
  // catalog collection.
  bool only_catalog = std::all_of(d->second.begin(), d->second.end(), [](auto& kv) { return IsCatalog(kv.first); });
  if (only_catalog) store.dbs.erase(d);
  store.Notify();
  return true;
}

// A timestamp has the seconds in its upper 32 bits and an increment in the lower. A new second
// starts at increment 1; otherwise, also when the clock is behind, the last value is raised by
// one. After (100, 3), second 101 gives (101, 1), while seconds 100 and 99 both give (100, 4).
uint64_t Server::Impl::NextTsLocked() {
  uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  uint64_t t = store.last_ts >> 32;
  uint64_t v = now > t ? (now << 32) | 1 : store.last_ts + 1;
  // The value counts as used from here on, even if the caller stores no entry with it.
  store.last_ts = v;
  return v;
}

// Does nothing on a server without an oplog. Notify is left to the caller, which still has its own
// change to make or announce.
void Server::Impl::LogWriteLocked(std::string_view op, const std::string& ns, const std::string& o,
                                  const std::optional<std::string>& o2) {
  Collection* oplog = Oplog();
  if (!oplog) return;
  Timestamp ts = Timestamp::FromValue(NextTsLocked());
  AppendRecord(*oplog, OplogEntry(ts, RandomHash(), op, ns, o, o2));
}

// Stores one document, creating the collection when needed, and logs the insert. `stored` receives
// the final bytes, including a generated _id and a stamped timestamp, and is left untouched on an
// error.
std::optional<CmdError> Server::Impl::InsertLocked(const std::string& db, const std::string& name, Raw doc,
                                                   std::string* stored) {
  auto coll = GetOrCreate(db, name);
  if (!coll) return coll.error();
  Collection& c = **coll;
  std::string bytes;
  // A missing _id is generated and put first, with the document's own fields copied behind it.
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
  // Stamping comes before the bytes are copied, so the caller, the oplog and the collection see
  // the same timestamp.
  if (opts.stamp_zero_timestamps) StampZeroTimestamp(&bytes);
  if (c.id_index) {
    // The lookup finds a value: the block above has added an _id where the document had none.
    auto id = Raw::Of(bytes).Get("_id");
    if (c.ids.count(IdKey(*id))) {
      return CmdError{kDuplicateKey, "E11000 duplicate key error collection: " + c.ns() +
                                         " index: _id_ dup key: { _id: " + ValueJson(*id) + " }"};
    }
  }
  if (stored) *stored = bytes;
  bool log = db != "local" && !IsCatalog(name);
  // The entry is logged while `bytes` is still whole, as the append moves it away. Writes to local
  // are not logged, which keeps an insert into local.oplog.rs from adding an entry about itself.
  if (log) LogWriteLocked("i", c.ns(), bytes);
  AppendRecord(c, std::move(bytes));
  store.Notify();
  return std::nullopt;
}

// Fills in the first zero timestamp among the first two top-level fields. Later or nested ones
// stay zero, as does a document without one.
void Server::Impl::StampZeroTimestamp(std::string* doc) {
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
    // it.d1 is the offset of the value within the document. Eight bytes replace eight, so the
    // length stored in the document stays right.
    doc->replace(it.d1, 8, le);
    return;
  }
}

std::string Server::Impl::ValueJson(const bson_iter_t& v) {
  bson_t b = BSON_INITIALIZER;
  bson_append_iter(&b, "v", 1, &v);
  size_t len;
  char* s = bson_as_relaxed_extended_json(&b, &len);
  std::string out = s ? std::string(s, len) : "?";
  bson_free(s);
  bson_destroy(&b);
  // {"v" : X } -> X
  auto colon = out.find(':');
  // For { "v" : 7 } the text has 11 characters and the colon is at 6, so one character from
  // position 8 is kept: 7.
  if (colon != std::string::npos && out.size() > colon + 3) out = out.substr(colon + 2, out.size() - colon - 4);
  return out;
}

// The raw bytes of the session id are the key. A request without a txnNumber or a session document
// has none and is not treated as a retry.
std::optional<std::string> Server::Impl::RetryKey(const Request& req) {
  auto txn = AsInt(req.Get("txnNumber"));
  auto lsid = req.Get("lsid");
  if (!txn || !lsid || !BSON_ITER_HOLDS_DOCUMENT(&*lsid)) return std::nullopt;
  return SubDocument(*lsid).Bytes();
}

// Returns the remembered reply when the session's last write had the same txnNumber. After number
// 5, a request with 5 gets the old reply and one with 6 is a new write. RetryKey has already made
// sure that the number is there.
std::optional<Reply> Server::Impl::Retried(const Request& req) {
  auto key = RetryKey(req);
  if (!key) return std::nullopt;
  auto it = store.retried.find(*key);
  if (it == store.retried.end() || it->second.first != *AsInt(req.Get("txnNumber"))) return std::nullopt;
  Reply r;
  r.body = it->second.second;
  return r;
}

void Server::Impl::RememberReply(const Request& req, const Reply& r) {
  // Each session keeps one reply, so a later write replaces the one before.
  if (auto key = RetryKey(req)) store.retried[*key] = {*AsInt(req.Get("txnNumber")), r.body};
}

std::string Server::OplogNamespace() const {
  return impl_->oplog_coll.empty() ? std::string() : impl_->oplog_db + "." + impl_->oplog_coll;
}

std::expected<void, std::string> Server::CreateCollection(const std::string& db, const std::string& coll, bool capped,
                                                           int64_t max_bytes, int64_t max_docs, const Bson& options) {
  std::string opt = options;
  // The default options have the form of a create command: "events", capped, 4096 and 10 give
  // create, capped, size and max. Options passed in are stored as they are, while the arguments
  // alone set the limits.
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
  scrivel::MutexLock l(impl_->store.mu);
  auto r = impl_->CreateLocked(db, coll, capped, max_bytes, max_docs, opt);
  if (!r) return std::unexpected(r.error().errmsg);
  return {};
}

bool Server::DropCollection(const std::string& db, const std::string& coll) {
  scrivel::MutexLock l(impl_->store.mu);
  return impl_->DropLocked(db, coll);
}

std::expected<Bson, std::string> Server::Insert(const std::string& db, const std::string& coll, const Bson& doc) {
  bson_t check;
  // The smallest BSON document has 5 bytes, a 4-byte length and a closing zero.
  if (doc.size() < 5 || !bson_init_static(&check, reinterpret_cast<const uint8_t*>(doc.data()), doc.size()))
    return std::unexpected(std::string("not a BSON document"));
  scrivel::MutexLock l(impl_->store.mu);
  std::string stored;
  if (auto e = impl_->InsertLocked(db, coll, Raw::Of(doc), &stored)) return std::unexpected(e->errmsg);
  return stored;
}

// Replaces the document with the same _id in place, or inserts it if there is none.
std::expected<Bson, std::string> Server::Upsert(const std::string& db, const std::string& coll, const Bson& doc) {
  auto id = Raw::Of(doc).Get("_id");
  // This has to come before the lock is taken, because Insert takes the same one.
  if (!id) return Insert(db, coll, doc);
  scrivel::MutexLock l(impl_->store.mu);
  Collection* c = impl_->FindColl(db, coll);
  if (c && c->id_index) {
    auto hit = c->ids.find(IdKey(*id));
    if (hit != c->ids.end()) {
      // The index holds a record number, and Find turns it into the present position, which shifts
      // as older records are erased.
      if (auto i = c->Find(hit->second)) {
        Record& r = c->records[*i];
        // The old size must be read before the record is overwritten: 100 bytes replaced by 130
        // add 30. Reusing r.id keeps the index entry valid.
        c->bytes += int64_t(doc.size()) - int64_t(r.doc.size());
        r = MakeRecord(r.id, doc);
        if (db != "local") {
          // The entry carries the whole new document as `o` and just its _id as `o2`.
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
  scrivel::MutexLock l(impl_->store.mu);
  Collection* o = impl_->Oplog();
  if (!o) return;
  impl_->AppendRecord(*o, entry);
  impl_->store.Notify();
}

// The position is returned even without an oplog, when nothing is stored. A given timestamp is
// used as it is, and an automatic one follows last_ts.
std::pair<Timestamp, int64_t> Server::AppendOplogEntry(std::optional<Timestamp> ts, std::optional<int64_t> h,
                                                       const Bson& o) {
  scrivel::MutexLock l(impl_->store.mu);
  Timestamp t = ts ? *ts : Timestamp::FromValue(impl_->NextTsLocked());
  int64_t hash = h ? *h : impl_->RandomHash();
  Collection* oplog = impl_->Oplog();
  if (oplog) {
    impl_->AppendRecord(*oplog, OplogEntry(t, hash, "n", "", o));
    impl_->store.Notify();
  }
  return {t, hash};
}

// Writes n insert entries under one hold of the lock, with a single Notify at the end.
void Server::GenerateOplog(int64_t n, int64_t approx_bytes) {
  scrivel::MutexLock l(impl_->store.mu);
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
  scrivel::MutexLock l(impl_->store.mu);
  return Timestamp::FromValue(impl_->NextTsLocked());
}

// Drops the entries later than keep_through and appends the divergent ones in their place. Entries
// without a timestamp, or with a zero one, stay. The result counts the removals alone.
int64_t Server::RollbackOplog(Timestamp keep_through, const std::vector<Bson>& divergent) {
  scrivel::MutexLock l(impl_->store.mu);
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
  // The largest timestamp is searched for because entries need not be stored in time order. The
  // divergent entries then raise it further through AppendRecord.
  for (const auto& r : o->records)
    if (r.has_ts) impl_->store.last_ts = std::max(impl_->store.last_ts, r.ts);
  for (const auto& d : divergent) impl_->AppendRecord(*o, d);
  impl_->store.Notify();
  return removed;
}

int64_t Server::TruncateOplog(int64_t n) { return TruncateCollection(impl_->oplog_db, impl_->oplog_coll, n); }

// Removes up to n of the oldest records; asking for 4 of 3 returns 3. last_ts is left alone,
// unlike in a rollback, so new timestamps still follow the removed ones.
int64_t Server::TruncateCollection(const std::string& db, const std::string& coll, int64_t n) {
  scrivel::MutexLock l(impl_->store.mu);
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

// Returns copies in storage order, which stay valid once the lock is released. A missing
// collection reads as empty.
std::vector<Bson> Server::ReadCollection(const std::string& db, const std::string& coll) const {
  scrivel::MutexLock l(impl_->store.mu);
  std::vector<Bson> out;
  if (Collection* c = impl_->FindColl(db, coll))
    for (const auto& r : c->records) out.push_back(r.doc);
  return out;
}

std::vector<Bson> Server::ReadOplog() const {
  if (impl_->oplog_coll.empty()) return {};
  // ReadCollection takes the lock, so it must not be held here.
  return ReadCollection(impl_->oplog_db, impl_->oplog_coll);
}

int64_t Server::CountDocuments(const std::string& db, const std::string& coll) const {
  scrivel::MutexLock l(impl_->store.mu);
  Collection* c = impl_->FindColl(db, coll);
  return c ? int64_t(c->records.size()) : 0;
}

bool Server::CollectionExists(const std::string& db, const std::string& coll) const {
  scrivel::MutexLock l(impl_->store.mu);
  return impl_->FindColl(db, coll) != nullptr;
}

// The last entry is the one appended last, which need not have the highest timestamp.
std::optional<Bson> Server::LastOplogEntry() const {
  scrivel::MutexLock l(impl_->store.mu);
  Collection* o = impl_->Oplog();
  if (!o || o->records.empty()) return std::nullopt;
  return o->records.back().doc;
}

}  // namespace vexno_test
