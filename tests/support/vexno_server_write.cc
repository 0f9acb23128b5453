// Write commands: insert, update (with upsert) and delete.
#include <cstring>

#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

// Adds no field at all when errs is empty, because clients read the presence of writeErrors as a
// failure. The array keys count the errors, while "index" is the statement's place in the request:
// failures at 2 and 5 become entries "0" and "1" with index 2 and 5.
void Server::Impl::AppendWriteErrors(bson_t* b, const std::vector<std::pair<int, CmdError>>& errs) {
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

// The retry check, the inserts and RememberReply all run under one hold of store.mu, so a resent
// request can't slip in between the work and the record of its reply. Update and Delete follow the
// same pattern.
Reply Server::Impl::Insert(const Request& req) {
  if (auto e = CheckWrite(req)) return *e;
  std::string coll = req.Coll();
  if (coll.empty()) return Error(kBadValue, "collection name has invalid type");
  auto docs = req.Docs("documents");
  // A missing "ordered" counts as true. If the second of three documents fails, ordered gives n =
  // 1 and stops; unordered goes on to n = 2. Both report index 1.
  bool ordered = !req.Get("ordered") || AsBool(req.Get("ordered"));
  scrivel::MutexLock l(store.mu);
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
  // The command itself succeeds even when statements failed; those failures travel in writeErrors.
  Reply r = Ok(b.get());
  RememberReply(req, r);
  return r;
}

// Returns positions in c.records, in ascending order, or at most one when multi is false. They
// hold only until records are added or erased, so callers use them under the same lock.
std::vector<size_t> Server::Impl::MatchIndices(Collection& c, const Matcher& m, Raw filter, bool multi) {
  std::vector<size_t> out;
  bson_iter_t fi;
  // Shortcut for a filter that is just {_id: value}: the last test makes sure no second field
  // follows. A document value goes to the scan instead, since it may hold operators such as {$gt:
  // 5}.
  if (c.id_index && filter.Iter(&fi) && bson_iter_next(&fi) && std::strcmp(bson_iter_key(&fi), "_id") == 0 &&
      !BSON_ITER_HOLDS_DOCUMENT(&fi) && !bson_iter_next(&fi)) {
    auto id = filter.Get("_id");
    // The index gives a record id, which Find turns into a position. A miss here is final and
    // returns no hits without a scan.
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

Reply Server::Impl::Update(const Request& req) {
  if (auto e = CheckWrite(req)) return *e;
  std::string name = req.Coll();
  if (name.empty()) return Error(kBadValue, "collection name has invalid type");
  auto updates = req.Docs("updates");
  bool ordered = !req.Get("ordered") || AsBool(req.Get("ordered"));
  scrivel::MutexLock l(store.mu);
  if (auto r = Retried(req)) return *r;
  // UpdateOne adds to these through pointers, so what a statement counted before failing stays in
  // the reply.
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

// Runs one update statement; the caller holds store.mu. It checks the whole statement before
// touching data, then either inserts (no match and upsert set) or rewrites each match. No match
// without upsert is a success that changes no count.
std::optional<CmdError> Server::Impl::UpdateOne(const std::string& db, const std::string& name, Raw spec, int index,
                                                int64_t* n, int64_t* modified,
                                                std::vector<std::pair<int, std::string>>* upserted) {
  auto q = spec.Get("q");
  auto u = spec.Get("u");
  if (!q || !BSON_ITER_HOLDS_DOCUMENT(&*q) || !u || !BSON_ITER_HOLDS_DOCUMENT(&*u))
    return CmdError{kFailedToParse, "update spec needs 'q' and 'u' documents"};
  Raw filter = SubDocument(*q), update = SubDocument(*u);
  bool upsert = AsBool(spec.Get("upsert")), multi = AsBool(spec.Get("multi"));
  auto m = Matcher::Make(filter.Bytes());
  if (!m) return CmdError{kBadValue, m.error()};
  std::string ubytes = update.Bytes();
  // A replacement applied to many records would give them all the same contents, so it is refused
  // before any record changes.
  if (multi && internal::IsReplacement(ubytes))
    return CmdError{kFailedToParse, "multi update is not supported for replacement-style update"};
  // Null when the collection doesn't exist yet. That leaves hits empty, so the loop below, which
  // uses c, is never reached with a null pointer.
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
    // InsertLocked hands back the document as stored, and the reported _id is read from that copy
    // rather than from doc.
    if (auto e = InsertLocked(db, name, Raw::Of(*doc), &stored)) return e;
    ++*n;
    bson_t idd = BSON_INITIALIZER;
    if (auto id = Raw::Of(stored).Get("_id")) bson_append_iter(&idd, "_id", 3, &*id);
    // The _id is kept as a one-field document so that its BSON type survives until Update copies
    // it into the reply.
    upserted->push_back({index, internal::ToBytes(&idd)});
    bson_destroy(&idd);
    return std::nullopt;
  }
  // An error returns at once; records changed earlier in the loop stay changed and counted.
  for (size_t i : hits) {
    Record& r = c->records[i];
    auto doc = internal::ApplyUpdate(r.doc, ubytes, false);
    if (!doc) return CmdError{kBadValue, doc.error()};
    ++*n;
    // A result with identical bytes counts as matched but not modified: setting a to 1 on {a: 1}
    // gives n = 1, nModified = 0, and no log entry.
    if (*doc == r.doc) continue;
    ++*modified;
    // Must come before the move and the assignment, while both sizes can still be read. The casts
    // to signed allow shrinking: 40 bytes to 33 adds -7.
    c->bytes += int64_t(doc->size()) - int64_t(r.doc.size());
    Record nr = MakeRecord(r.id, std::move(*doc));
    r = std::move(nr);
    if (db != "local" && !IsCatalog(name)) {
      bson_t o2 = BSON_INITIALIZER;
      if (auto id = Raw::Of(r.doc).Get("_id")) bson_append_iter(&o2, "_id", 3, &*id);
      // A replacement logs the full new document, an operator update logs the operators. The _id
      // in o2 says which record was changed.
      LogWriteLocked("u", c->ns(), internal::IsReplacement(ubytes) ? r.doc : ubytes, internal::ToBytes(&o2));
      bson_destroy(&o2);
    }
  }
  store.Notify();
  return std::nullopt;
}

// A missing collection skips the loop and yields n = 0 without an error. The first statement that
// fails ends the loop, and deletes already done stay done.
Reply Server::Impl::Delete(const Request& req) {
  if (auto e = CheckWrite(req)) return *e;
  std::string name = req.Coll();
  auto dels = req.Docs("deletes");
  scrivel::MutexLock l(store.mu);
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
    // A limit of 0, or none, deletes every match; any other number deletes just the first.
    bool multi = AsInt(dels[i].Get("limit")).value_or(0) == 0;
    auto hits = MatchIndices(*c, **m, filter, multi);
    // Goes from the highest position down so that an erase can't shift one still waiting. With
    // hits 1 and 3, erasing 1 first would move the record at 3 to 2.
    for (size_t k = hits.size(); k-- > 0;) {
      size_t at = hits[k];
      // The _id is copied out before EraseAt, because the log entry needs it after the record is
      // gone.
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

}  // namespace vexno_test
