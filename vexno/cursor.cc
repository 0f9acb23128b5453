#include <algorithm>
#include <cstring>

#include "vexno/driver.h"
#include "vexno/session.h"

namespace vexno {

namespace {

// The copies of the documents that a cursor hands out are packed into
// shared blocks: one allocation per block instead of one per document,
// which is most of what reading through this layer costs over the
// driver. A block lives while any document in it does, so a document
// kept for long keeps its block (at most kBlock bytes) alive; larger
// documents get a buffer of their own.
class Packer {
 public:
  Document Copy(const bson_t* b) {
    size_t len = b->len;
    if (len > kAlone) return FromBson(b);
    if (len > cap_ - used_) {
      block_ = std::make_shared_for_overwrite<uint8_t[]>(kBlock);
      cap_ = kBlock;
      used_ = 0;
    }
    uint8_t* p = block_.get() + used_;
    std::memcpy(p, bson_get_data(b), len);
    used_ = std::min(cap_, used_ + ((len + 7) & ~size_t(7)));
    return Document::Alias(block_, p, len);
  }

 private:
  static constexpr size_t kBlock = 32 * 1024;
  static constexpr size_t kAlone = kBlock / 4;
  std::shared_ptr<uint8_t[]> block_;
  size_t used_ = 0;  // <= cap_
  size_t cap_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- Query

Query& Query::Sort(const Document& sort) {
  sort_ = sort;
  return *this;
}

Query& Query::Limit(int64_t n) {
  limit_ = n;
  return *this;
}

Query& Query::BatchSize(int32_t n) {
  batchSize_ = n;
  return *this;
}

Query& Query::OplogReplay() {
  oplogReplay_ = true;
  return *this;
}

Query& Query::Tailable(std::chrono::milliseconds await) {
  tailable_ = true;
  await_ = await;
  return *this;
}

// ---------------------------------------------------------------- Cursor

struct Cursor::Impl {
  ~Impl() { Close(); }
  void Close() {
    // The cursor may still talk through the client (killCursors), so it
    // goes first and the client last.
    if (cursor) mongoc_cursor_destroy(cursor);
    if (coll) mongoc_collection_destroy(coll);
    cursor = nullptr;
    coll = nullptr;
    client.Release();
  }
  // After mongoc_cursor_next gave no document: tells the outcome (true
  // with *out set when the extra read after an empty first batch found one).
  bool NoDocument(const bson_t** out);
  // Reads the next document of the driver's batch, lent until the next read.
  bool NextBson(const bson_t** out);

  PooledClient client;
  Packer packer;
  mongoc_collection_t* coll = nullptr;
  mongoc_cursor_t* cursor = nullptr;
  bool tailable = false;
  bool gotDocument = false;  // a document has been read
  bool retried = false;      // the one extra read after an empty first batch
  bool timeout = false;
  bool newBatch = false;  // the last document read came with a round trip
  scrivel::Error err;
};

bool Cursor::Impl::NoDocument(const bson_t** out) {
  timeout = false;
  bson_error_t e;
  if (mongoc_cursor_error(cursor, &e)) {
    err = DriverError(e);
    return false;
  }
  if (!tailable || !mongoc_cursor_more(cursor)) return false;  // ended
  // The first batch comes back at once, without the server's wait; only
  // a later read waits for new data. So an empty first batch is followed
  // by one read that waits before this counts as a time-out.
  if (!gotDocument && !retried) {
    retried = true;
    if (mongoc_cursor_next(cursor, out)) return true;
    return NoDocument(out);
  }
  timeout = true;
  return false;
}

Cursor::Cursor() = default;
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

bool Cursor::Impl::NextBson(const bson_t** out) {
  if (!cursor) return false;
  const uint64_t before = CommandsOnThisThread();
  bool got = mongoc_cursor_next(cursor, out);
  if (got) [[likely]] {
    timeout = false;
  } else {
    got = NoDocument(out);
  }
  newBatch = got && CommandsOnThisThread() != before;
  return got;
}

bool Cursor::Next(Document* out) {
  Impl* i = impl_.get();
  const bson_t* doc;
  if (!i || !i->NextBson(&doc)) return false;
  // The first document alone (a lookup of one) gets a buffer of its own;
  // the rest share blocks.
  *out = i->gotDocument ? i->packer.Copy(doc) : FromBson(doc);
  i->gotDocument = true;
  return true;
}

bool Cursor::NextLent(std::span<const uint8_t>* out) {
  Impl* i = impl_.get();
  const bson_t* doc;
  if (!i || !i->NextBson(&doc)) return false;
  *out = {bson_get_data(doc), doc->len};
  i->gotDocument = true;
  return true;
}

scrivel::Error Cursor::Err() const { return impl_ ? impl_->err : scrivel::Error(); }

bool Cursor::NewBatch() const { return impl_ && impl_->newBatch; }

bool Cursor::Timeout() const { return impl_ && impl_->timeout; }

void Cursor::Close() {
  if (impl_) impl_->Close();
}

Cursor Query::Iter() const {
  Cursor c;
  c.impl_ = std::make_unique<Cursor::Impl>();
  Cursor::Impl* i = c.impl_.get();
  auto ctx = Acquire(coll_.session_.state_);
  if (!ctx) {
    i->err = ctx.error();
    return c;
  }
  i->client = std::move(ctx->client);
  i->tailable = tailable_;
  i->coll = mongoc_client_get_collection(i->client.get(), coll_.db_.c_str(), coll_.name_.c_str());

  bson_t opts;
  bson_init(&opts);
  if (sort_) {
    bson_t s = View(*sort_);
    bson_append_document(&opts, "sort", -1, &s);
  }
  if (limit_ > 0) bson_append_int64(&opts, "limit", -1, limit_);
  if (single_) bson_append_bool(&opts, "singleBatch", -1, true);
  if (batchSize_ > 0) bson_append_int32(&opts, "batchSize", -1, batchSize_);
  if (oplogReplay_) bson_append_bool(&opts, "oplogReplay", -1, true);
  if (tailable_) {
    bson_append_bool(&opts, "tailable", -1, true);
    bson_append_bool(&opts, "awaitData", -1, true);
    bson_append_int64(&opts, "maxAwaitTimeMS", -1, await_.count());
  }
  bson_t filter = View(selector_);
  mongoc_read_prefs_t* prefs = NewReadPrefs(ctx->mode);
  i->cursor = mongoc_collection_find_with_opts(i->coll, &filter, &opts, prefs);
  mongoc_read_prefs_destroy(prefs);
  bson_destroy(&opts);
  return c;
}

}  // namespace vexno
