#include "components/slicer/slicer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace slicer {
namespace {

using Clock = std::chrono::steady_clock;

// A document's BSON encoding. Documents are kept encoded, so this only
// checks that the buffer is one document: its length prefix matches the
// buffer and it ends with the terminating zero.
std::expected<std::span<const uint8_t>, scrivel::Error> encode(std::span<const uint8_t> doc) {
  const size_t n = doc.size();
  if (n < 5 || doc.data() == nullptr) {
    return std::unexpected(scrivel::PlainError("a document of %d bytes is shorter than the BSON minimum of 5", n));
  }
  uint32_t declared = 0;
  for (int i = 3; i >= 0; --i) declared = (declared << 8) | doc[size_t(i)];
  if (declared != n || doc[n - 1] != 0) {
    return std::unexpected(
        scrivel::PlainError("a document of %d bytes declares a length of %d or lacks its terminator", n, declared));
  }
  return doc;
}
std::expected<std::span<const uint8_t>, scrivel::Error> encode(const vexno::Document& doc) { return encode(doc.bytes()); }

// A compressor that fails has broken its contract (compressor.h): the
// payload could no longer be trusted to hold what the slice counts.
[[noreturn]] void compressionFailed(const scrivel::Error& err) {
  scrivel::Fatal(scrivel::Sprintf("Unexpected compression error. Err: %v", err));
}

Clock::time_point deadlineAfter(Clock::time_point start, std::chrono::nanoseconds d) {
  if (d >= Clock::time_point::max() - start) return Clock::time_point::max();
  return start + d;
}

}  // namespace

Slicer::Slicer(size_t docsCapacity, size_t slicesCapacity, int64_t minSliceSize, int64_t maxSliceSize,
               std::chrono::nanoseconds timeout, std::unique_ptr<Compressor> compressor)
    : Docs(docsCapacity, docsCapacity / 2),
      Slices(slicesCapacity),
      minSliceSize_(minSliceSize),
      maxSliceSize_(maxSliceSize),
      timeout_(timeout),
      compressor_(std::move(compressor)) {
  batch_.reserve(docsCapacity);
}

Slicer::~Slicer() {
  Kill();
  if (streamThread_.joinable()) streamThread_.join();
  if (consumeThread_.joinable()) consumeThread_.join();
}

std::unique_ptr<Slicer> NewSlicer(size_t docsCapacity, size_t slicesCapacity, int64_t minSliceSize,
                                  int64_t maxSliceSize, std::chrono::nanoseconds timeout,
                                  std::unique_ptr<Compressor> compressor) {
  return std::make_unique<Slicer>(docsCapacity, slicesCapacity, minSliceSize, maxSliceSize, timeout,
                                  std::move(compressor));
}

void Slicer::Start(SliceConsumer consumeFunc) {
  streamThread_ = std::jthread([this] { Stream(); });
  consumeThread_ = std::jthread([this, f = std::move(consumeFunc)] { Consume(f); });
}

void Slicer::Kill() {
  finished_.Kill();
  // Waiters test the flag under their channel's mutex, so waking them
  // after setting it cannot be missed.
  Docs.WakeAll();
  Slices.WakeAll();
  cutterWake_.Kill();
}

scrivel::Error Slicer::Wait() {
  scrivel::Error err;
  if (errorChan_.Take(&err) == ChanStatus::kOk) return err;
  return {};
}

bool Slicer::writeDoc(vexno::Document doc) {
  return Docs.Put(std::move(doc), Channel<vexno::Document>::kForever, [this] { return stopped(); }) ==
         ChanStatus::kOk;
}

bool Slicer::writeSlice(slice::SlicePtr s) {
  return Slices.Put(std::move(s), Channel<slice::SlicePtr>::kForever, [this] { return stopped(); }) ==
         ChanStatus::kOk;
}

void Slicer::failWith(scrivel::Error err) {
  // Only the first error of the slicer's life is kept, even after Wait has
  // taken it out of the queue. The slot is claimed before the Kill, so a
  // failure that the Kill causes in the other task is always the later
  // one; the error is queued after the Kill, so Wait never returns while
  // the slicer still runs.
  const bool first = !errorSeen_.exchange(true, std::memory_order_acq_rel);
  Kill();
  if (!first) return;
  // The queue is closed only by the task that ends second, and this one
  // has not ended: a closed queue here is a broken invariant.
  if (errorChan_.TryPut(std::move(err)) == ChanStatus::kClosed) {
    scrivel::Fatal("slicer: error queue closed while a task was still running");
  }
}

bool Slicer::joinTasks() {
  int n = running_.load(std::memory_order_acquire);
  while (n > 0) {
    if (running_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Slicer::taskEnded() {
  if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) errorChan_.Close();
}

void Slicer::Stream() {
  while (IsAlive()) {
    SliceResult r = Slice();
    if (!r.err.ok()) {
      failWith(std::move(r.err));
      break;
    }
    // False means the slicer has stopped: the slice is dropped and the
    // loop test ends the task.
    writeSlice(std::move(r.slice));
    if (!r.more) break;
  }
  Slices.Close();
  taskEnded();
}

void Slicer::Consume(SliceConsumer consumeFunc) {
  for (;;) {
    slice::SlicePtr s;
    const ChanStatus st = Slices.Take(&s, Channel<slice::SlicePtr>::kForever, [this] { return stopped(); });
    if (st == ChanStatus::kStopped) break;
    if (st == ChanStatus::kClosed) {
      Kill();
      break;
    }
    scrivel::Error err = consumeFunc(s);
    if (!err.ok()) {
      failWith(std::move(err));
      break;
    }
  }
  taskEnded();
}

void Slicer::StartDirect(SliceConsumer consumeFunc) {
  {
    scrivel::MutexLock l(fillMu_);
    openSliceLocked();
  }
  streamThread_ = std::jthread([this] { CutByAge(); });
  consumeThread_ = std::jthread([this, f = std::move(consumeFunc)] { Consume(f); });
}

void Slicer::openSliceLocked() {
  open_ = NewSlice();
  open_->SliceNum = slicesMade_++;
  if (scrivel::Error err = compressor_->NewCompressor(); !err.ok()) compressionFailed(err);
  openDeadline_ = deadlineAfter(Clock::now(), timeout_);
}

slice::SlicePtr Slicer::cutLocked(bool more) {
  auto bytes = compressor_->Bytes();
  if (!bytes) compressionFailed(bytes.error());
  slice::SlicePtr s = std::move(open_);
  // The slice's last document is copied out of lastTaken_ here, once per
  // slice, not once per document.
  if (s->NumDocs > 0) s->LastDoc = vexno::Document::CopyTrusted(lastTaken_.data(), lastTaken_.size());
  s->Bytes = std::move(*bytes);
  if (more) lastDocSent_ = s->LastDoc;
  return s;
}

bool Slicer::handOnLocked() {
  // Queued while the lock is held: the age cut waits meanwhile, and the
  // next slice begins only once this one has found room, as on the queued
  // path.
  const bool queued = writeSlice(cutLocked(true));
  openSliceLocked();
  return queued;
}

bool Slicer::writeDocDirect(std::span<const uint8_t> doc) {
  if (stopped()) return false;
  auto bytes = encode(doc);
  if (!bytes) {
    // As on the queued path: the document was taken, the batching thread's
    // error stops the slicer and the producer learns it at its next one.
    // The producer is not one of the slicer's two tasks, so it counts
    // itself as a third while it records the error: the Kill in failWith
    // ends the other two, and the last task to end closes the error queue.
    // When both have already ended (a Kill from outside), the outcome is
    // settled and the error has nowhere to go.
    if (joinTasks()) {
      failWith(scrivel::NewStackError("Error marshalling a document. Err: %v", bytes.error()));
      taskEnded();
    }
    // No slice is cut once the slicer has stopped, so lastTaken_ can name
    // it without becoming any slice's last document.
    scrivel::MutexLock l(fillMu_);
    keepLastTaken(doc);
    return true;
  }
  const int64_t n = static_cast<int64_t>(bytes->size());
  scrivel::MutexLock l(fillMu_);
  if (open_->UnzippedSize + n > maxSliceSize_) {
    // Held over: it opens the next slice, without a size check, and that
    // slice's age counts from after it.
    if (!handOnLocked()) return false;
    addDirectLocked(*bytes);
    openDeadline_ = deadlineAfter(Clock::now(), timeout_);
  } else {
    addDirectLocked(*bytes);
  }
  // A slice that was taken is not taken back: when the cut below finds the
  // slicer stopped, the producer learns it at its next document.
  if (open_->UnzippedSize >= minSliceSize_) (void)handOnLocked();
  return true;
}

void Slicer::addDirectLocked(std::span<const uint8_t> bytes) {
  if (auto w = compressor_->Write(bytes); !w) compressionFailed(w.error());
  open_->NumDocs += 1;
  open_->UnzippedSize += static_cast<int64_t>(bytes.size());
  keepLastTaken(bytes);
}

void Slicer::keepLastTaken(std::span<const uint8_t> bytes) {
  // The caller's bytes are only lent: they are copied into a buffer that
  // is reused from one document to the next, and given back after a large
  // document so that one big entry does not stay resident.
  constexpr size_t kKeep = 64 * 1024;
  if (lastTaken_.capacity() > kKeep && bytes.size() <= kKeep) std::vector<uint8_t>().swap(lastTaken_);
  lastTaken_.assign(bytes.begin(), bytes.end());
  tookAny_ = true;
}

std::optional<vexno::Document> Slicer::LastTaken() const {
  scrivel::MutexLock l(fillMu_);
  if (!tookAny_) return std::nullopt;
  return vexno::Document::CopyTrusted(lastTaken_.data(), lastTaken_.size());
}

void Slicer::EndDirect() {
  {
    scrivel::MutexLock l(fillMu_);
    if (inputEnded_) return;
    inputEnded_ = true;
    // The last slice (lastDocSent_ stays), dropped when the slicer stopped.
    if (!stopped()) (void)writeSlice(cutLocked(false));
  }
  cutterWake_.Kill();
}

void Slicer::CutByAge() {
  for (;;) {
    Clock::time_point deadline;
    {
      scrivel::MutexLock l(fillMu_);
      if (inputEnded_ || stopped()) break;
      deadline = openDeadline_;
      if (Clock::now() >= deadline) {
        // False: the slicer stopped; the loop test ends the task.
        (void)handOnLocked();
        continue;
      }
    }
    // Wakes at the deadline, or at once on Kill or EndDirect. A producer's
    // cut only moves the deadline later: the test above sees it.
    (void)cutterWake_.SleepUntil(deadline);
  }
  Slices.Close();
  taskEnded();
}

slice::SlicePtr Slicer::NewSlice() const {
  auto s = std::make_shared<slice::Slice>();
  s->CompressionFormat = compressor_->Name();
  if (lastDocSent_) {
    s->FirstDoc = lastDocSent_;
    s->LastDoc = lastDocSent_;
  }
  return s;
}

SliceResult Slicer::Slice() {
  slice::SlicePtr s = NewSlice();
  s->SliceNum = slicesMade_++;
  if (scrivel::Error err = compressor_->NewCompressor(); !err.ok()) compressionFailed(err);

  // Every return carries the compressed payload of what went in.
  auto done = [&](bool more) -> SliceResult {
    auto bytes = compressor_->Bytes();
    if (!bytes) compressionFailed(bytes.error());
    s->Bytes = std::move(*bytes);
    return {s, more, {}};
  };
  auto fail = [&](const scrivel::Error& cause) -> SliceResult {
    done(false);
    return {nullptr, false, scrivel::NewStackError("Error marshalling a document. Err: %v", cause)};
  };
  auto add = [&](std::span<const uint8_t> bytes, const vexno::Document& doc) {
    if (auto n = compressor_->Write(bytes); !n) compressionFailed(n.error());
    s->addDoc(bytes, doc);
  };

  if (bufferDoc_) {
    auto bytes = encode(*bufferDoc_);
    if (!bytes) return fail(bytes.error());
    add(*bytes, *bufferDoc_);
    bufferDoc_.reset();
  }

  const Clock::time_point deadline = deadlineAfter(Clock::now(), timeout_);
  auto stop = [this] { return stopped(); };
  while (s->UnzippedSize < minSliceSize_ && Clock::now() < deadline) {
    // Take what has piled up, but no document beyond the one that fills
    // the slice or is held over: the rest stays queued, so the input
    // queue's bound is the bound on waiting documents.
    int64_t size = s->UnzippedSize;
    auto filled = [&](const vexno::Document& d) {
      const int64_t n = static_cast<int64_t>(d.size());
      if (size + n > maxSliceSize_) return true;
      size += n;
      return size >= minSliceSize_;
    };
    batch_.clear();
    const ChanStatus st = Docs.TakeBatch(&batch_, deadline, stop, filled);
    if (st == ChanStatus::kClosed) return done(false);  // lastDocSent_ stays
    if (st == ChanStatus::kStopped) return done(true);  // dropped by Stream
    if (st == ChanStatus::kTimedOut) break;
    // The documents come from another core or from memory, each its own
    // buffer: request all their lines at once (up to 64 KiB), so that they
    // arrive in parallel instead of one miss after another in the copy.
    {
      size_t budget = 64 * 1024;
      for (const vexno::Document& d : batch_) {
        const size_t n = std::min(d.size(), budget);
        for (size_t off = 0; off < n; off += 64) __builtin_prefetch(d.data() + off);
        if (n < d.size()) break;
        budget -= n;
      }
    }
    size_t added = 0;
    for (size_t i = 0; i < batch_.size(); ++i) {
      vexno::Document& doc = batch_[i];
      auto bytes = encode(doc);
      if (!bytes) return fail(bytes.error());
      if (s->UnzippedSize + static_cast<int64_t>(bytes->size()) > maxSliceSize_) {
        bufferDoc_ = std::move(doc);  // always the batch's last document
        break;
      }
      if (auto n = compressor_->Write(*bytes); !n) compressionFailed(n.error());
      s->NumDocs += 1;
      s->UnzippedSize += static_cast<int64_t>(bytes->size());
      added = i + 1;
    }
    // Counted like addDoc, with LastDoc set once per batch.
    if (added > 0) s->LastDoc = std::move(batch_[added - 1]);
    batch_.clear();
    if (bufferDoc_) break;
  }
  lastDocSent_ = s->LastDoc;
  return done(true);
}

}  // namespace slicer
