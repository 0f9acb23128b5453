// Cursors: find, getMore (tailing waits included), killCursors and the
// per-member cursor registry.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

// Serves queries in batches from a cursor that outlives the request. Find builds the cursor and
// picks its source: documents copied up front for a sort or an index lookup, or a live scan of the
// collection. Fill then writes one batch and reports whether the cursor is exhausted, and the same
// routine serves GetMore. Fill needs store.mu held, while the registry and a cursor's in_use flag
// are guarded by the member's mu; callers release one before taking the other. A reply is
// assembled as raw BSON around the batch, and a cursor id of 0 tells the client to stop.
std::expected<bool, CmdError> Server::Impl::Fill(Cursor& cur, int64_t max_docs, BatchWriter& w) {
  // A negative remaining means no limit, since only positive values are counted down. With
  // remaining 3 and max_docs 2, the first batch takes two documents and the second stops after
  // one, at remaining 0.
  auto room = [&] { return (max_docs <= 0 || w.count() < max_docs) && cur.remaining != 0; };
  auto take = [&](const std::string& doc) -> bool {
    if (!w.Add(doc)) return false;
    if (cur.remaining > 0) --cur.remaining;
    return true;
  };
  // These results were copied earlier, so the collection is not looked up and may even be gone.
  // The index moves only after a successful add, so a document that did not fit opens the next
  // batch.
  if (cur.materialized) {
    while (cur.next < cur.results.size() && room()) {
      if (!take(cur.results[cur.next])) break;
      ++cur.next;
    }
    return cur.next >= cur.results.size() || cur.remaining == 0;
  }
  Collection* c = FindColl(cur.db, cur.coll);
  if (!c) {
    // A scan that had already examined records must report the drop; one that never started sees a
    // missing collection as an empty result.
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
    // The position moves past skipped and unmatched records too, so the next batch does not
    // examine them again. It holds a record id rather than an index because deletions shift
    // indexes between batches.
    cur.pos = r.id;
    cur.positioned = true;
    return true;
  };
  if (!cur.reverse) {
    size_t i = 0;
    if (cur.positioned) {
      i = c->LowerBound(cur.pos);
      bool present = i < recs.size() && recs[i].id == cur.pos;
      // A capped scan cannot tell what it missed once its last record is gone, so it fails. In
      // other collections the lower bound is already the next higher id, and the scan goes on from
      // there.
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
    // Reaching the end while filling counts as exhausted even when the batch is also full: two
    // matching records with max_docs 2 finish in one reply, without an extra empty getMore.
    return i >= recs.size();
  }
  // The loop reads recs[i - 1], so starting at the lower bound excludes the last record seen and
  // continues with smaller ids, whether or not that record still exists.
  size_t i = cur.positioned ? c->LowerBound(cur.pos) : recs.size();
  while (i > 0 && room() && visit(recs[i - 1])) --i;
  return cur.remaining == 0 || i == 0;
}

// Completes the buffer begun by CursorReplyPrefix, once the elements have been written after it.
// BSON lengths come before their contents, so each one is patched in after its document is closed.
// The batch_key must be the one given to the prefix, because the array's offset is computed from
// its length.
std::string Server::Impl::CursorReply(const std::string& batch_key, std::string&& array_body, int64_t id,
                                      const std::string& ns) {
  std::string& out = array_body;  // holds: 4 + 1 + "cursor\0" + 4 + 1 + key\0 + 4 placeholder, then elements
  out.push_back('\0');
  // For "firstBatch", 10 characters, this is 4 + 1 + 7 + 4 + 1 + 10 + 1 = 28, where the array's
  // length placeholder starts; its elements follow at 32.
  size_t arr_at = 4 + 1 + 7 + 4 + 1 + batch_key.size() + 1;
  PutLE32(&out, arr_at, uint32_t(out.size() - arr_at));
  out.push_back('\x12');
  out.append("id", 3);
  AppendLE64(&out, uint64_t(id));
  out.push_back('\x02');
  out.append("ns", 3);
  AppendLE32(&out, uint32_t(ns.size() + 1));
  out.append(ns);
  // Two terminators are needed here: the first ends the ns string, the second closes the cursor
  // document, whose length is then written at offset 12.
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
  // The name out is a reference, so without the move the whole batch would be copied into the
  // return value.
  return std::move(out);
}

// Writes the opening of the reply with zeroed lengths, so that documents can be appended straight
// into the final buffer. It takes over the connection's scratch string to reuse its capacity,
// which leaves the scratch without its contents until it is assigned again.
std::string Server::Impl::CursorReplyPrefix(const std::string& batch_key, Conn* conn) {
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

// Draws random ids until one is free, and inserts it under the same lock, so two requests on a
// member cannot claim the same id.
int64_t Server::Impl::RegisterCursor(Member& m, const std::shared_ptr<Cursor>& cur) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  scrivel::MutexLock l(m.mu);
  for (;;) {
    // Clearing the top bit keeps the id non-negative, and 0 is rejected below because replies use
    // it for a finished cursor.
    int64_t id = int64_t(rng() & 0x7fffffffffffffffULL);
    if (id != 0 && !m.cursors.count(id)) {
      cur->id = id;
      cur->last_used = std::chrono::steady_clock::now();
      m.cursors[id] = cur;
      return id;
    }
  }
}

// Fills before registering, so a result that fits in one batch never enters the registry. The
// store lock is released before the member lock is taken. With single_batch set, the rest of the
// result is dropped and the id stays 0.
Reply Server::Impl::FirstBatch(const Request& req, std::shared_ptr<Cursor> cur, int64_t batch_size, bool single_batch,
                               const std::string& ns) {
  std::string body = CursorReplyPrefix("firstBatch", req.conn);
  bool exhausted;
  {
    scrivel::MutexLock l(store.mu);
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

Reply Server::Impl::Find(const Request& req) {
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
  // A negative limit asks for that many documents in one batch: -5 becomes a limit of 5 with the
  // cursor closed after the first reply.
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
      // $natural only chooses the scan direction and adds no sort key, so such a query is still
      // streamed from the collection.
      if (std::strcmp(bson_iter_key(&it), "$natural") == 0) {
        cur->reverse = dir < 0;
      } else {
        sort.push_back({bson_iter_key(&it), dir});
      }
    }
  }
  if (cur->await_data && !cur->tailable) return Error(kFailedToParse, "Cannot set 'awaitData' without also setting 'tailable'");
  // A missing collection passes this check, and Fill later reports it as exhausted. The sort test
  // runs after the loop above has set both sort and reverse.
  if (cur->tailable) {
    scrivel::MutexLock l(store.mu);
    Collection* c = FindColl(req.db, name);
    if (c && !c->capped)
      return Error(kBadValue, "error processing query: ns=" + req.db + "." + name +
                                  " tailable cursor requested on non capped collection");
    if (!sort.empty() || cur->reverse)
      return Error(kBadValue, "cannot use tailable option with a sort other than {$natural: 1}");
  }
  // The index path is left out when there is a skip, because only the scan and Materialize apply
  // one. Its return value can be ignored: on false the cursor is unchanged and Fill scans.
  if (!sort.empty()) Materialize(*cur, sort);
  else if (!cur->tailable && cur->skip == 0) IndexedFind(*cur, filter);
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

// Answers a filter with exactly one plain equality from the _id index or the collection's key
// field, copying the matching documents into the cursor. It returns false before touching the
// cursor whenever an index cannot be used, leaving the query to the scan.
bool Server::Impl::IndexedFind(Cursor& cur, const std::string& filter) {
  if (filter.empty()) return false;
  bson_iter_t it;
  if (!Raw::Of(filter).Iter(&it) || !bson_iter_next(&it)) return false;
  const std::string field = bson_iter_key(&it);
  const bson_type_t type = bson_iter_type(&it);
  // One plain equality: a scalar value (a document may hold operators).
  if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY || type == BSON_TYPE_REGEX) return false;
  // The _id index is keyed by type and bytes, while equality compares
  // numbers by value: a number is looked up in each numeric form it has.
  std::vector<std::string> idKeys;
  auto numKey = [](bson_type_t t, const void* v, size_t n) {
    std::string k(1, char(t));
    k.append(static_cast<const char*>(v), n);
    return k;
  };
  if (type == BSON_TYPE_INT32 || type == BSON_TYPE_INT64 || type == BSON_TYPE_DOUBLE) {
    const double d = bson_iter_as_double(&it);
    // The whole number 5 is looked up as int64, int32 and double; 3000000000 exceeds int32 and
    // gets two keys. A fraction such as 1.5 has no integer form and keeps only its own key.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      const int64_t i64 = int64_t(d);
      idKeys.push_back(numKey(BSON_TYPE_INT64, &i64, 8));
      if (i64 >= INT32_MIN && i64 <= INT32_MAX) {
        const int32_t i32 = int32_t(i64);
        idKeys.push_back(numKey(BSON_TYPE_INT32, &i32, 4));
      }
      idKeys.push_back(numKey(BSON_TYPE_DOUBLE, &d, 8));
    } else if (type == BSON_TYPE_DOUBLE) {
      idKeys.push_back(IdKey(it));
    } else {
      return false;  // an integer beyond 2^53: leave it to the scan
    }
  } else if (type == BSON_TYPE_DECIMAL128) {
    return false;
  } else {
    idKeys.push_back(IdKey(it));
  }
  std::optional<std::string> text;
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    text = std::string(s, len);
  }
  // A second field means this is not a single equality. The test comes after the keys and text are
  // copied because it moves the iterator off the value.
  if (bson_iter_next(&it)) return false;
  scrivel::MutexLock l(store.mu);
  Collection* c = FindColl(cur.db, cur.coll);
  if (!c) return false;
  std::vector<uint64_t> hits;
  if (field == "_id" && c->id_index) {
    for (const auto& k : idKeys)
      if (auto h = c->ids.find(k); h != c->ids.end()) hits.push_back(h->second);
  } else if (const char* f = c->KeyField(); f && field == f && text) {
    auto [b, e] = c->keyed.equal_range(*text);
    for (auto h = b; h != e; ++h) hits.push_back(h->second);
  } else {
    return false;
  }
  // Sorting by record id restores natural order, which hits gathered key by key may lack, and puts
  // duplicates side by side for unique to remove.
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  if (cur.reverse) std::reverse(hits.begin(), hits.end());
  // Set even when there are no hits, so that Fill returns an empty result instead of scanning the
  // collection.
  cur.materialized = true;
  for (uint64_t id : hits) {
    auto at = c->Find(id);
    if (!at) continue;
    const std::string& doc = c->records[*at].doc;
    // The index narrows; the filter still decides.
    if (cur.matcher->Matches(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())) cur.results.push_back(doc);
  }
  return true;
}

// Copies each match under the store lock and sorts the copies, so later writes do not change what
// the cursor returns. A missing collection leaves an empty, finished result.
void Server::Impl::Materialize(Cursor& cur, const std::vector<SortKey>& sort) {
  scrivel::MutexLock l(store.mu);
  cur.materialized = true;
  Collection* c = FindColl(cur.db, cur.coll);
  if (!c) return;
  for (const auto& r : c->records)
    if (cur.matcher->Matches(reinterpret_cast<const uint8_t*>(r.doc.data()), r.doc.size())) cur.results.push_back(r.doc);
  // The first key that differs decides, with its direction applied. Ties on all keys keep
  // collection order because the sort is stable.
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
  // The skip has to follow the sort, as it drops the first documents in sorted order. It is capped
  // at the result size and then zeroed, since it has been used up.
  size_t skip = size_t(std::min<int64_t>(cur.skip, int64_t(cur.results.size())));
  cur.results.erase(cur.results.begin(), cur.results.begin() + ptrdiff_t(skip));
  cur.skip = 0;
}

// Claims the cursor under the member lock, fills without that lock, then takes it again to release
// or erase the cursor. The in_use flag keeps a second getMore away from the cursor's position
// meanwhile, and the shared pointer keeps it alive if killCursors erases it.
Reply Server::Impl::GetMore(const Request& req) {
  auto idv = req.Get("getMore");
  if (!idv || !BSON_ITER_HOLDS_INT64(&*idv)) return Error(kFailedToParse, "getMore must be a 64-bit integer");
  int64_t id = bson_iter_int64(&*idv);
  std::string coll = AsString(req.Get("collection")).value_or("");
  Member& m = *req.member;
  std::shared_ptr<Cursor> cur;
  {
    scrivel::MutexLock l(m.mu);
    auto it = m.cursors.find(id);
    if (it == m.cursors.end()) return Error(kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
    // A cursor left idle past the time-out is gone, as a real server reaps it.
    if (opts.cursor_idle_timeout.count() > 0 && !it->second->in_use &&
        std::chrono::steady_clock::now() - it->second->last_used > opts.cursor_idle_timeout) {
      m.cursors.erase(it);
      return Error(kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
    }
    cur = it->second;
    if (cur->db != req.db || cur->coll != coll)
      return Error(kUnauthorized, "Requested getMore on namespace '" + req.db + "." + coll +
                                      "', but cursor belongs to a different namespace " + cur->db + "." + cur->coll);
    if (cur->in_use) return Error(kCursorInUse, "cursor id " + std::to_string(id) + " is already in use");
    cur->in_use = true;
  }
  // Without a batchSize this is 0, which Fill reads as no limit on the count, so only the byte
  // limit ends the batch.
  int64_t batch = AsInt(req.Get("batchSize")).value_or(0);
  auto await = opts.default_await;
  if (auto t = AsInt(req.Get("maxTimeMS"))) await = std::chrono::milliseconds(*t);
  auto deadline = std::chrono::steady_clock::now() + await;
  std::string body = CursorReplyPrefix("nextBatch", req.conn);
  std::optional<CmdError> err;
  bool exhausted = false;
  {
    scrivel::MutexLock l(store.mu);
    for (;;) {
      // The counter is read before the scan, so a wake-up is recognised by comparing against the
      // state this scan saw.
      uint64_t seen = store.change;
      BatchWriter w(&body, opts.max_batch_bytes);
      auto r = Fill(*cur, batch, w);
      if (!r) {
        err = r.error();
        break;
      }
      exhausted = *r;
      // Only an empty batch on an open tailable cursor with awaitData waits. A change in another
      // collection also wakes it; it then scans again and waits on against the same deadline.
      if (w.count() > 0 || exhausted || !cur->tailable || !cur->await_data) break;
      if (req.conn->closing || !m.running) break;
      if (!store.cv.WaitUntil(store.mu, deadline, [&]() NO_THREAD_SAFETY_ANALYSIS {
            return store.change != seen || req.conn->closing || !m.running;
          }))
        break;
      if (req.conn->closing || !m.running) break;
    }
  }
  {
    // This runs on every way out of the loop, before the closing check below, so a dropped
    // connection does not leave the cursor marked as in use.
    scrivel::MutexLock l(m.mu);
    cur->in_use = false;
    cur->last_used = std::chrono::steady_clock::now();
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

// Erases each listed id from this member's registry and sorts the ids by whether they were there.
// An id listed twice is killed the first time and reported as not found the second.
Reply Server::Impl::KillCursors(const Request& req) {
  std::vector<int64_t> killed, missing;
  auto ids = req.Get("cursors");
  if (!ids || !BSON_ITER_HOLDS_ARRAY(&*ids)) return Error(kFailedToParse, "'cursors' must be an array");
  bson_iter_t it;
  bson_iter_recurse(&*ids, &it);
  {
    scrivel::MutexLock l(req.member->mu);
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

// Members are locked one at a time, so the sum is not a snapshot of one instant. Cursors past the
// idle time-out count until they are erased.
int64_t Server::OpenCursors() const {
  int64_t n = 0;
  for (auto& m : impl_->members) {
    scrivel::MutexLock l(m->mu);
    n += int64_t(m->cursors.size());
  }
  return n;
}

}  // namespace vexno_test
