// Slicer: the batching stage between a task that reads documents and the
// backup server.
//
// A producer hands documents to the slicer one by one (writeDoc). The
// batching thread (Stream) packs them into slices, cutting a slice once its
// documents reach MinSliceSize bytes, before a document would take it past
// MaxSliceSize (that document opens the next slice), or once the slice has
// been open for Timeout, even when it holds no documents. Every slice is
// compressed as one unit by the slicer's Compressor. The upload thread
// (Consume) hands the slices, one at a time and in order, to the
// SliceConsumer. The first failure of either thread stops the slicer and is
// kept for Wait.
//
// Threads and who calls what:
//   - Producer (one or more threads): writeDoc, then Docs.Close() when it
//     has no more documents (never writeDoc after that); Wait if it needs
//     the outcome.
//   - Batching thread: Stream (which runs Slice, NewSlice, writeSlice).
//   - Upload thread: Consume, and so every call of the consumer.
//   - Any thread: IsAlive, Kill.
// Start runs Stream and Consume on two threads that the slicer owns. The
// destructor kills the slicer and joins them: it returns once a consumer
// call under way has returned. REQUIRES: the slicer is not destroyed from
// its own consumer or its own threads.
//
// Direct filling, the tail's faster path of the same slicer: started with
// StartDirect instead of Start, a single producer thread fills the open
// slice itself (writeDocDirect: the document's bytes are copied into the
// compressor, under a mutex that only the age cut also takes; the last one
// is also kept, for the slice's LastDoc) and cuts
// and queues it when it is full; whole slices are handed on, with no
// per-document queue. The batching thread then only cuts a slice that has
// reached its age (CutByAge). Cut rules, numbering, FirstDoc/LastDoc, the
// first-error rule and the upload thread are those of the queued path; the
// input ends with EndDirect instead of Docs.Close(). A document that cannot
// be framed is taken (true) and stops the slicer with the batching
// thread's error, so the producer notices at its next document, as on the
// queued path. Back-pressure: the producer waits for room in Slices.
//
// Stopping: Kill only sets the stop flag and wakes the slicer's waiters; it
// does not wait. Every wait of the slicer (a full or empty queue) wakes at
// once on Kill, on room, on a document or slice, or on a close, and sleeps
// otherwise, so an idle slicer costs one wake-up per slice Timeout. After a
// Kill, writeDoc returns false, queued documents and slices are dropped, and
// the threads end after the consumer call under way, if any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "components/slice/slice.h"
#include "components/slicer/channel.h"
#include "components/slicer/compressor.h"
#include "scrivel/error.h"
#include "scrivel/mutex.h"
#include "scrivel/task.h"
#include "vexno/bson.h"

namespace slicer {

// Receives each finished slice on the upload thread. A non-ok error means
// the slice was not taken care of: it stops the slicer and becomes its
// first error (unless the batching thread failed first).
using SliceConsumer = std::function<scrivel::Error(const slice::SlicePtr&)>;

// The values every user of a slicer passes to NewSlicer.
inline constexpr size_t kDocsCapacity = 100;
inline constexpr size_t kSlicesCapacity = 10;
inline constexpr int64_t kMinSliceSize = 10'485'760;  // 10 MiB
inline constexpr int64_t kMaxSliceSize = 15'728'640;  // 15 MiB
inline constexpr std::chrono::nanoseconds kSliceTimeout = std::chrono::seconds(60);

// What one run of Slicer::Slice produced.
struct SliceResult {
  slice::SlicePtr slice;  // null on error
  bool more = false;      // false once the input is closed and drained
  scrivel::Error err;     // "Error marshalling a document. Err: %v"
};

class Slicer {
 public:
  // Use NewSlicer.
  Slicer(size_t docsCapacity, size_t slicesCapacity, int64_t minSliceSize, int64_t maxSliceSize,
         std::chrono::nanoseconds timeout, std::unique_ptr<Compressor> compressor);
  ~Slicer();
  Slicer(const Slicer&) = delete;
  Slicer& operator=(const Slicer&) = delete;

  // Runs Stream and Consume(consumeFunc) on two threads owned by the
  // slicer. REQUIRES: called at most once, and Stream/Consume not run
  // otherwise.
  void Start(SliceConsumer consumeFunc);

  // True until the first Kill.
  bool IsAlive() const { return finished_.IsAlive(); }
  // Stops the slicer. Does not wait. Any thread, any number of times.
  void Kill();
  // Blocks until the slicer's first error is known: returns it, or ok once
  // both threads have ended without one. Later errors are dropped. The
  // error is handed out once; a later call returns ok once both threads
  // have ended.
  scrivel::Error Wait();

  // Direct filling (see above): runs CutByAge and Consume(consumeFunc) on
  // the slicer's two threads and opens slice 0. REQUIRES: instead of Start,
  // at most once.
  void StartDirect(SliceConsumer consumeFunc);
  // Adds the document `doc` to the open slice, cutting and queuing slices
  // as the cut rules say (waiting for room in Slices). True when `doc` was
  // taken; false, without taking it, once the slicer has stopped. The
  // bytes are only read during the call: the caller may reuse them at
  // once (the tail passes bytes lent by its cursor). REQUIRES:
  // StartDirect, one producer thread, not after EndDirect.
  bool writeDocDirect(std::span<const uint8_t> doc);
  bool writeDocDirect(const vexno::Document& doc) { return writeDocDirect(doc.bytes()); }
  // A copy of the last document that writeDocDirect took; none before the
  // first. Any thread.
  std::optional<vexno::Document> LastTaken() const EXCLUDES(fillMu_);
  // The end of the input: queues the open slice as the last one and lets
  // the slicer end once it has been consumed. Idempotent.
  void EndDirect();
  // The batching thread of direct filling: cuts the open slice once it has
  // reached the slice Timeout, until the input ends or the slicer stops;
  // closes Slices on every exit.
  void CutByAge();

  // The producers' hand-off: waits for room in Docs while the slicer lives.
  // True when `doc` was queued; false, without queuing it, once the slicer
  // has stopped (tested before every attempt) or Docs is closed.
  bool writeDoc(vexno::Document doc);
  // The batching thread's hand-off of a finished slice into Slices, with
  // the same rule as writeDoc.
  bool writeSlice(slice::SlicePtr s);

  // The batching thread: runs Slice and queues each slice until the input
  // ends, an error occurs or the slicer stops; closes Slices on every exit.
  void Stream();
  // The upload thread: hands each queued slice to `consumeFunc`, in order,
  // until Slices is closed and drained (then kills the slicer), the
  // consumer fails or the slicer stops.
  void Consume(SliceConsumer consumeFunc);

  // A new, empty slice: format name set, FirstDoc and LastDoc set to the
  // last document of the most recent slice that held documents (none
  // before). Batching thread only.
  slice::SlicePtr NewSlice() const;
  // Fills, cuts and compresses the next slice (numbered from 0, every
  // slice begun counts). Returns it with more=false once Docs is closed
  // and drained. A document that is held over (it would take the slice past
  // MaxSliceSize) opens the next slice without a size check, and the
  // slice's age counts from after it. A Kill also ends the slice at once.
  // Batching thread only. Ends the process with "Unexpected compression
  // error. Err: %v" if the compressor fails.
  SliceResult Slice();

  // Input queue. Producers put with writeDoc and close it when done. A
  // batching channel that wakes the sleeping batching thread once half of
  // it is full, or lets it look again within Channel::kLightSleep: a busy
  // producer hands its documents over in runs, not one wake-up each.
  Channel<vexno::Document> Docs;
  // Output queue between the batching and the upload thread.
  Channel<slice::SlicePtr> Slices;

 private:
  bool stopped() const { return !finished_.IsAlive(); }
  // Records `err` if it is the first, and stops the slicer.
  void failWith(scrivel::Error err);
  void taskEnded();
  // Counts the caller as one more running task, unless every task has
  // already ended (false). Pair a true with taskEnded.
  bool joinTasks();
  // Direct filling: begins the next slice; cuts the open one (its payload
  // compressed; lastDocSent_ follows it when `more`); cuts it and queues it,
  // then begins the next (false: the slicer stopped while waiting for room).
  void openSliceLocked() REQUIRES(fillMu_);
  slice::SlicePtr cutLocked(bool more) REQUIRES(fillMu_);
  bool handOnLocked() REQUIRES(fillMu_);
  // Direct filling: adds a framed document to the open slice; keeps the
  // bytes of the last document taken.
  void addDirectLocked(std::span<const uint8_t> bytes) REQUIRES(fillMu_);
  void keepLastTaken(std::span<const uint8_t> bytes) REQUIRES(fillMu_);

  // The stop flag. Waits inside the slicer are channel waits that test it;
  // Kill wakes them.
  scrivel::StopFlag finished_;
  const int64_t minSliceSize_;
  const int64_t maxSliceSize_;
  const std::chrono::nanoseconds timeout_;

  // Batching thread only on the queued path; under fillMu_ (producer and
  // batching thread) on the direct path.
  std::unique_ptr<Compressor> compressor_;
  int64_t slicesMade_ = 0;
  std::optional<vexno::Document> bufferDoc_;
  std::optional<vexno::Document> lastDocSent_;
  std::vector<vexno::Document> batch_;

  // Direct filling.
  mutable scrivel::Mutex fillMu_;
  // The last document taken, copied (its slice's LastDoc is made from it
  // at the cut).
  std::vector<uint8_t> lastTaken_ GUARDED_BY(fillMu_);
  bool tookAny_ GUARDED_BY(fillMu_) = false;
  slice::SlicePtr open_ GUARDED_BY(fillMu_);                                // the slice being filled
  std::chrono::steady_clock::time_point openDeadline_ GUARDED_BY(fillMu_);  // when its age is up
  bool inputEnded_ GUARDED_BY(fillMu_) = false;
  // Wakes the sleeping age cut: killed by Kill and by EndDirect.
  scrivel::StopFlag cutterWake_;

  // Holds the first error of the two threads; closed by the one that ends
  // second, so nothing is ever put into it once it is closed.
  Channel<scrivel::Error> errorChan_{1};
  std::atomic<bool> errorSeen_{false};
  std::atomic<int> running_{2};

  std::jthread streamThread_;
  std::jthread consumeThread_;
};

// Builds a live slicer; start it with Start. Every user passes
// kDocsCapacity, kSlicesCapacity, kMinSliceSize, kMaxSliceSize,
// kSliceTimeout and NewSnappyCompressor() (tests pass shorter timeouts).
std::unique_ptr<Slicer> NewSlicer(size_t docsCapacity, size_t slicesCapacity, int64_t minSliceSize,
                                  int64_t maxSliceSize, std::chrono::nanoseconds timeout,
                                  std::unique_ptr<Compressor> compressor);

}  // namespace slicer
