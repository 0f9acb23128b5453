// Commands other than cursors and writes: count, aggregate, listings,
// statistics and the catalog changes (create, drop, createIndexes).
#include <algorithm>
#include <cstring>
#include <tuple>

#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

// Answers counting, aggregation, listing, statistics and catalog commands from the store shared by
// all members. A handler first asks CheckRead or CheckWrite and returns the refusal if there is
// one, then takes store.mu. Aggregate and the collection and index listings copy documents under
// the lock, release it, and pass the copy to FirstBatch in a materialized cursor. The statistics
// and catalog changes keep the lock to the end, since a Collection pointer is good only while it
// is held.
Reply Server::Impl::Count(const Request& req) {
  if (auto e = CheckRead(req)) return *e;
  std::string filter;
  if (auto q = req.Get("query"); q && BSON_ITER_HOLDS_DOCUMENT(&*q)) filter = SubDocument(*q).Bytes();
  auto m = Matcher::Make(filter);
  if (!m) return Error(kBadValue, m.error());
  int64_t skip = AsInt(req.Get("skip")).value_or(0), limit = AsInt(req.Get("limit")).value_or(0);
  // A negative limit counts as its absolute value, so -5 and 5 give the same result.
  if (limit < 0) limit = -limit;
  int64_t n = 0;
  {
    scrivel::MutexLock l(store.mu);
    if (Collection* c = FindColl(req.db, req.Coll())) {
      // An empty filter matches everything, so the number of records is enough and no document is
      // examined.
      if ((*m)->Empty()) {
        n = int64_t(c->records.size());
      } else {
        for (const auto& r : c->records)
          if ((*m)->Matches(reinterpret_cast<const uint8_t*>(r.doc.data()), r.doc.size())) ++n;
      }
    }
  }
  // Skip applies before limit: 10 matches with skip 3 and limit 5 leave 7, then 5. A skip beyond
  // the matches gives 0, and a limit of 0 means no limit.
  n = std::max<int64_t>(0, n - skip);
  if (limit > 0) n = std::min(n, limit);
  auto b = NewBson();
  if (n <= INT32_MAX) BSON_APPEND_INT32(b.get(), "n", int32_t(n));
  else BSON_APPEND_INT64(b.get(), "n", n);
  return Ok(b.get());
}

// Runs the stages one after another over a private copy of the collection, each changing docs for
// the next. A missing collection is an empty input, not an error.
Reply Server::Impl::Aggregate(const Request& req) {
  if (auto e = CheckRead(req)) return *e;
  std::string name = req.Coll();
  auto pipeline = req.Docs("pipeline");
  std::vector<std::string> docs;
  bool first_match = true;
  {
    scrivel::MutexLock l(store.mu);
    if (Collection* c = FindColl(req.db, name))
      for (const auto& r : c->records) docs.push_back(r.doc);
  }
  for (const auto& stage : pipeline) {
    bson_iter_t it;
    // The first key of a stage names its operator, and its value is what the branches below read
    // through the same iterator.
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
      // The skip is cut to the number of documents, because an iterator past the end would be
      // invalid. Skipping 10 of 4 leaves none.
      docs.erase(docs.begin(), docs.begin() + ptrdiff_t(std::min(k, docs.size())));
    } else if (op == "$limit") {
      size_t k = size_t(std::max<int64_t>(0, bson_iter_as_int64(&it)));
      if (docs.size() > k) docs.resize(k);
    } else if (op == "$group") {
      Raw g = SubDocument(it);
      auto idv = g.Get("_id");
      // A string or document could be a field path or an expression, which would need real
      // grouping. Other values, such as null or a number, put all documents in one group.
      if (!idv || BSON_ITER_HOLDS_UTF8(&*idv) || BSON_ITER_HOLDS_DOCUMENT(&*idv))
        return Error(kBadValue, "this server supports $group with a constant _id only");
      // No input means no group, so the result stays empty instead of holding a document with zero
      // sums.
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
        // The addend is the same for every document, so a multiplication replaces the loop: {$sum:
        // 2} over 7 documents gives 14.
        int64_t total = *per * int64_t(docs.size());
        if (total <= INT32_MAX) BSON_APPEND_INT32(&out, bson_iter_key(&f), int32_t(total));
        else BSON_APPEND_INT64(&out, bson_iter_key(&f), total);
      }
      // The single group document replaces the input, so a later $match or $limit works on the
      // group.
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

// Filters ready-made listing documents and returns them through a cursor. The caller must already
// have checked that reading is allowed, and ns must begin with the request's database and a dot.
Reply Server::Impl::ListReply(const Request& req, std::vector<std::string> docs, const std::string& ns) {
  std::string filter;
  if (auto f = req.Get("filter"); f && BSON_ITER_HOLDS_DOCUMENT(&*f)) filter = SubDocument(*f).Bytes();
  auto m = Matcher::Make(filter);
  if (!m) return Error(kBadValue, m.error());
  std::erase_if(docs, [&](const std::string& d) {
    return !(*m)->Matches(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  });
  auto cur = std::make_shared<Cursor>();
  cur->db = req.db;
  // Cuts off the database and the dot: for "app", "app.$cmd.listCollections" becomes
  // "$cmd.listCollections".
  cur->coll = ns.substr(req.db.size() + 1);
  cur->materialized = true;
  cur->results = std::move(docs);
  int64_t batch = 0;
  if (auto c = req.Get("cursor"); c && BSON_ITER_HOLDS_DOCUMENT(&*c))
    batch = AsInt(SubDocument(*c).Get("batchSize")).value_or(0);
  return FirstBatch(req, cur, batch, false, ns);
}

Reply Server::Impl::ListDatabases(const Request& req) {
  if (auto e = CheckRead(req)) return *e;
  bool name_only = AsBool(req.Get("nameOnly"));
  std::vector<std::tuple<std::string, int64_t, bool>> dbs;
  {
    scrivel::MutexLock l(store.mu);
    for (const auto& [name, colls] : store.dbs) {
      int64_t bytes = 0, docs = 0;
      for (const auto& [cn, c] : colls) {
        bytes += c->bytes;
        // Catalog collections add to the size but not to the document count, so a database whose
        // user collections hold nothing is still reported as empty.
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
    // The filter sees the document as it will be sent. With nameOnly it can therefore match on the
    // name alone, as the other fields are not there.
    if ((*m)->Matches(bson_get_data(&d), d.len)) {
      // The index advances only for a match, which keeps the array keys consecutive, and the total
      // covers only the databases listed.
      AppendRaw(&arr, std::to_string(i++), Raw::Of(&d));
      total += double(bytes);
    }
    bson_destroy(&d);
  }
  // The array is built inside the parent's buffer, so it has to be closed before totalSize can be
  // appended.
  bson_append_array_end(b.get(), &arr);
  if (!name_only) BSON_APPEND_DOUBLE(b.get(), "totalSize", total);
  return Ok(b.get());
}

Reply Server::Impl::ListCollections(const Request& req) {
  if (auto e = CheckRead(req)) return *e;
  bool name_only = AsBool(req.Get("nameOnly"));
  std::vector<std::string> docs;
  {
    scrivel::MutexLock l(store.mu);
    if (auto d = store.dbs.find(req.db); d != store.dbs.end()) {
      for (const auto& [name, c] : d->second) {
        bson_t doc = BSON_INITIALIZER;
        AppendStr(&doc, "name", name);
        BSON_APPEND_UTF8(&doc, "type", "collection");
        // With nameOnly the entry stops at name and type, so a filter on options or info finds no
        // such field.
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

Reply Server::Impl::ListIndexes(const Request& req) {
  if (auto e = CheckRead(req)) return *e;
  std::string name = req.Coll();
  std::vector<std::string> docs;
  {
    scrivel::MutexLock l(store.mu);
    // The existence check and the index scan share one lock, so the collection cannot be dropped
    // between them. One that exists without index records gives an empty list.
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

Reply Server::Impl::CollStats(const Request& req) {
  if (auto e = CheckRead(req)) return *e;
  std::string name = req.Coll();
  auto b = NewBson();
  // Held until the return because c points into the store.
  scrivel::MutexLock l(store.mu);
  Collection* c = FindColl(req.db, name);
  if (!c) return Error(kNamespaceNotFound, "Collection [" + req.db + "." + name + "] not found.");
  int64_t count = int64_t(c->records.size());
  AppendStr(b.get(), "ns", c->ns());
  BSON_APPEND_INT64(b.get(), "size", c->bytes);
  BSON_APPEND_INT64(b.get(), "count", count);
  // Left out for an empty collection, which also avoids dividing by zero. The division drops the
  // remainder: 1000 bytes in 3 documents give 333.
  if (count > 0) BSON_APPEND_INT64(b.get(), "avgObjSize", c->bytes / count);
  // A capped collection reports its configured size however little it holds; others report the
  // bytes in use.
  BSON_APPEND_INT64(b.get(), "storageSize", c->capped ? c->max_bytes : c->bytes);
  BSON_APPEND_BOOL(b.get(), "capped", c->capped);
  if (c->capped) {
    BSON_APPEND_INT64(b.get(), "max", c->max_docs);
    BSON_APPEND_INT64(b.get(), "maxSize", c->max_bytes);
  }
  BSON_APPEND_INT32(b.get(), "nindexes", c->id_index ? 1 : 0);
  // Index size is an estimate of 16 bytes for each _id, so 100 documents give 1600.
  BSON_APPEND_INT64(b.get(), "totalIndexSize", c->id_index ? int64_t(c->ids.size()) * 16 : 0);
  bson_t sizes;
  BSON_APPEND_DOCUMENT_BEGIN(b.get(), "indexSizes", &sizes);
  if (c->id_index) BSON_APPEND_INT64(&sizes, "_id_", int64_t(c->ids.size()) * 16);
  bson_append_document_end(b.get(), &sizes);
  return Ok(b.get());
}

Reply Server::Impl::DbStats(const Request& req) {
  if (auto e = CheckRead(req)) return *e;
  auto b = NewBson();
  scrivel::MutexLock l(store.mu);
  int64_t colls = 0, objects = 0, bytes = 0;
  // A database that does not exist is no error: all the totals stay 0. Catalog collections are
  // included in them.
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

Reply Server::Impl::Create(const Request& req) {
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
    // The "create" field itself is kept: {create: "log", capped: true, size: 4096, $db: "app"} is
    // stored without $db only.
    bson_append_iter(&opt, k.data(), int(k.size()), &it);
  }
  std::string options = internal::ToBytes(&opt);
  bson_destroy(&opt);
  scrivel::MutexLock l(store.mu);
  auto r = CreateLocked(req.db, name, capped, size, max, options);
  if (!r) return Error(r.error().code, r.error().errmsg);
  return Ok();
}

Reply Server::Impl::DropCmd(const Request& req) {
  if (auto e = CheckWrite(req)) return *e;
  std::string name = req.Coll();
  scrivel::MutexLock l(store.mu);
  int64_t nidx = 0;
  // Read before the drop, since c no longer points to a collection afterwards.
  if (Collection* c = FindColl(req.db, name)) nidx = c->id_index ? 1 : 0;
  if (!DropLocked(req.db, name)) return Error(kNamespaceNotFound, "ns not found");
  auto b = NewBson();
  BSON_APPEND_INT32(b.get(), "nIndexesWas", int32_t(nidx));
  AppendStr(b.get(), "ns", req.db + "." + name);
  return Ok(b.get());
}

Reply Server::Impl::DropDatabase(const Request& req) {
  if (auto e = CheckWrite(req)) return *e;
  scrivel::MutexLock l(store.mu);
  // Catalog collections are in the same map, so they go too. Erasing an unknown name does nothing,
  // and the reply is still a success.
  store.dbs.erase(req.db);
  // Called after the erase and under the same lock, so whoever it wakes finds the database gone.
  store.Notify();
  auto b = NewBson();
  AppendStr(b.get(), "dropped", req.db);
  return Ok(b.get());
}

// Records index descriptions in the catalog, creating the collection first if needed. An index is
// identified by namespace and name; a spec whose name is already there is passed over without
// comparing keys.
Reply Server::Impl::CreateIndexes(const Request& req) {
  if (auto e = CheckWrite(req)) return *e;
  std::string name = req.Coll();
  auto specs = req.Docs("indexes");
  scrivel::MutexLock l(store.mu);
  auto coll = GetOrCreate(req.db, name);
  if (!coll) return Error(coll.error().code, coll.error().errmsg);
  // The loops below rely on system.indexes being there once GetOrCreate has succeeded.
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
    // The records are searched afresh for each spec, so a name given twice in one command is added
    // once. With 1 index before and specs a, a, b the reply says 1 before and 3 after.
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
      // The four fields written above are skipped so that none appears twice; other options, such
      // as unique, follow in the order they were sent.
      if (k != "key" && k != "name" && k != "v" && k != "ns") bson_append_iter(&d, k.data(), int(k.size()), &it);
    }
    AppendRecord(*ix, internal::ToBytes(&d));
    bson_destroy(&d);
    if (Collection* ns = FindColl(req.db, "system.namespaces")) {
      bson_t e = BSON_INITIALIZER;
      // An index has its own namespace entry: "age_1" on app.users becomes "app.users.$age_1".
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

}  // namespace vexno_test
