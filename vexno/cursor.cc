#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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

Query& Query::ReadAhead(size_t bytes) {
  readAhead_ = bytes;
  return *this;
}

// ---------------------------------------------------------------- Cursor

namespace {

// One result of a read-ahead cursor: a document, or a tailable read that
// waited without data.
struct Item {
  Document doc;
  bool timeout = false;
};

// What a read-ahead cursor's reading thread and its caller share.
struct Ahead {
  explicit Ahead(size_t capacity) : cap(capacity) {}
  const size_t cap;  // bytes of documents the reader may queue
  std::mutex mu;
  std::condition_variable forTaker;   // items, or the end
  std::condition_variable forReader;  // room, a request after a time-out, or stop
  // Guarded by mu.
  std::vector<Item> queued;
  size_t queuedBytes = 0;
  bool ended = false;  // the reader has read its last: no more items
  scrivel::Error err;  // why it ended, if by an error
  bool stop = false;
  bool takerWaits = false;
  bool readerWaits = false;
  uint64_t asks = 0;  // times the caller has found nothing queued and waited
  // The caller's own: the run taken last, and how far it has got.
  std::vector<Item> taken;
  size_t next = 0;
  std::thread reader;
};

}  // namespace

struct Cursor::Impl {
  ~Impl() { Close(); }
  void Close() {
    StopReader();
    // The cursor may still talk through the client (killCursors), so it
    // goes first and the client last.
    if (cursor) mongoc_cursor_destroy(cursor);
    if (coll) mongoc_collection_destroy(coll);
    cursor = nullptr;
    coll = nullptr;
    client.Release();
  }
  // Reads one document from the driver. False when none came; then
  // readErr or readTimeout tells why (neither: the cursor has ended).
  // Only the reading thread: the caller's, or the read-ahead thread.
  bool Read(Document* out);
  // After mongoc_cursor_next gave no document: tells the outcome.
  bool NoDocument(Document* out);
  // The read-ahead thread's loop.
  void ReadAheadLoop();
  // The caller's Next on a read-ahead cursor.
  bool NextAhead(Document* out);
  void StopReader();

  // The driver's side, used by the reading thread alone.
  PooledClient client;
  Packer packer;
  mongoc_collection_t* coll = nullptr;
  mongoc_cursor_t* cursor = nullptr;
  bool tailable = false;
  bool gotDocument = false;  // a document has been read
  bool retried = false;      // the one extra read after an empty first batch
  bool readTimeout = false;
  scrivel::Error readErr;

  // The outcome of the caller's last Next.
  bool timeout = false;
  scrivel::Error err;

  std::unique_ptr<Ahead> ahead;  // set for a read-ahead cursor
};

bool Cursor::Impl::NoDocument(Document* out) {
  readTimeout = false;
  bson_error_t e;
  if (mongoc_cursor_error(cursor, &e)) {
    readErr = DriverError(e);
    return false;
  }
  if (!tailable || !mongoc_cursor_more(cursor)) return false;  // ended
  // The first batch comes back at once, without the server's wait; only
  // a later read waits for new data. So an empty first batch is followed
  // by one read that waits before this counts as a time-out.
  if (!gotDocument && !retried) {
    retried = true;
    const bson_t* doc;
    if (mongoc_cursor_next(cursor, &doc)) {
      *out = FromBson(doc);
      gotDocument = true;
      return true;
    }
    return NoDocument(out);
  }
  readTimeout = true;
  return false;
}

bool Cursor::Impl::Read(Document* out) {
  if (!cursor) return false;
  const bson_t* doc;
  if (mongoc_cursor_next(cursor, &doc)) [[likely]] {
    // The first document alone (a lookup of one) gets a buffer of its
    // own; the rest share blocks.
    *out = gotDocument ? packer.Copy(doc) : FromBson(doc);
    gotDocument = true;
    readTimeout = false;
    return true;
  }
  return NoDocument(out);
}

void Cursor::Impl::ReadAheadLoop() {
  Ahead& a = *ahead;
  uint64_t asked = 0;
  for (;;) {
    Document doc;
    const bool got = Read(&doc);
    std::unique_lock l(a.mu);
    if (got) {
      while (a.queuedBytes >= a.cap && !a.stop) {
        a.readerWaits = true;
        a.forReader.wait(l);
        a.readerWaits = false;
      }
      if (a.stop) return;
      a.queuedBytes += doc.size();
      a.queued.push_back({std::move(doc), false});
    } else if (readTimeout) {
      a.queued.push_back({Document(), true});
      asked = a.asks;
    } else {
      a.err = readErr;
      a.ended = true;
    }
    if (a.takerWaits) a.forTaker.notify_one();
    if (a.ended) return;
    if (!got) {
      // After a read that waited in vain, the next waiting read is made
      // only once the caller asks again, as without read-ahead: a caller
      // that stops after a time-out never waits for a further read.
      while (a.asks == asked && !a.stop) {
        a.readerWaits = true;
        a.forReader.wait(l);
        a.readerWaits = false;
      }
    }
    if (a.stop) return;
  }
}

bool Cursor::Impl::NextAhead(Document* out) {
  Ahead& a = *ahead;
  if (a.next == a.taken.size()) {
    a.taken.clear();
    a.next = 0;
    std::unique_lock l(a.mu);
    if (a.queued.empty() && !a.ended) ++a.asks;
    while (a.queued.empty() && !a.ended) {
      a.takerWaits = true;
      if (a.readerWaits) a.forReader.notify_one();
      a.forTaker.wait(l);
      a.takerWaits = false;
    }
    if (a.queued.empty()) {
      timeout = false;
      err = a.err;
      return false;
    }
    // The whole run at once: one hand-over per run, not per document.
    std::swap(a.taken, a.queued);
    a.queuedBytes = 0;
    if (a.readerWaits) a.forReader.notify_one();
  }
  Item& item = a.taken[a.next++];
  if (item.timeout) {
    timeout = true;
    return false;
  }
  *out = std::move(item.doc);
  timeout = false;
  return true;
}

void Cursor::Impl::StopReader() {
  if (!ahead || !ahead->reader.joinable()) return;
  {
    std::lock_guard l(ahead->mu);
    ahead->stop = true;
  }
  ahead->forReader.notify_all();
  ahead->reader.join();
}

Cursor::Cursor() = default;
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

bool Cursor::Next(Document* out) {
  Impl* i = impl_.get();
  if (!i) return false;
  if (i->ahead) return i->NextAhead(out);
  if (!i->cursor) return false;
  const bool got = i->Read(out);
  i->timeout = i->readTimeout;
  if (!got) i->err = i->readErr;
  return got;
}

scrivel::Error Cursor::Err() const { return impl_ ? impl_->err : scrivel::Error(); }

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
  if (readAhead_ > 0) {
    i->ahead = std::make_unique<Ahead>(readAhead_);
    i->ahead->reader = std::thread([i] { i->ReadAheadLoop(); });
  }
  return c;
}

}  // namespace vexno
