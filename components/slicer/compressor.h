// Compressor: turns the documents of one slice into its payload.
//
// A Compressor is used by one thread at a time (a slicer's batching
// thread). Each slice is one unit of compression: NewCompressor begins it,
// Write appends bytes to it, Bytes returns the compressed form of
// everything written since the last NewCompressor.
//
// Failures: a compressor's operations do not fail in normal use (the
// Snappy compressor's NewCompressor and Write never do; its Bytes fails
// only past the block format's 4 GiB limit, far above any slice). An error
// from any of them is a fault of the compressor, not of the data: the
// slicer ends the process with "Unexpected compression error. Err: %v"
// rather than upload a payload that may not hold what it counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/error.h"
#include "scrivel/mutex.h"

namespace slicer {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // The compressed form of everything written since the last
  // NewCompressor. Does not end the unit: more may be written and Bytes
  // called again. An error here is a programming error of the compressor.
  virtual std::expected<std::string, scrivel::Error> Bytes() const = 0;
  // The format's name, recorded in every slice's CompressionFormat.
  virtual std::string Name() const = 0;
  // Begins a new, empty unit of compression. An error: see Failures.
  virtual scrivel::Error NewCompressor() = 0;
  // Appends `bytes` to the current unit; returns their number. Does not
  // keep a reference to `bytes`. An error: see Failures.
  virtual std::expected<size_t, scrivel::Error> Write(std::span<const uint8_t> bytes) = 0;
};

// One raw Snappy block per unit: the uncompressed length as a varint, then
// literal and copy elements; no framing, no checksum. An empty unit is the
// single byte 0x00.
//
// Written bytes are copied once, into a buffer of one 64 KiB fragment (the
// unit the Snappy encoder works in, which compresses fragments
// independently). Each full fragment goes to the compressor's own worker
// threads (`workers` of them), which compress fragments in parallel while
// the writer fills the next ones, each into an output of its own; at most
// kMaxPending full fragments wait or are being compressed. Bytes waits for
// the workers, compresses the last, partial fragment itself and joins the
// outputs in order: the block is the same one the library's one-shot
// encoder makes from the concatenation, whatever the number of workers.
// The workers sleep while there is nothing to compress and end with the
// compressor.
class SnappyCompressor final : public Compressor {
 public:
  static constexpr int kDefaultWorkers = 3;
  explicit SnappyCompressor(int workers = kDefaultWorkers);
  ~SnappyCompressor() override;
  std::expected<std::string, scrivel::Error> Bytes() const override;
  std::string Name() const override { return "snappy"; }
  scrivel::Error NewCompressor() override;
  std::expected<size_t, scrivel::Error> Write(std::span<const uint8_t> bytes) override;

  static constexpr size_t kMaxPending = 16;  // 1 MiB of full fragments

 private:
  // One full fragment and, once compressed, its elements (after
  // kHeaderRoom spare bytes).
  struct Job {
    std::string in, out;
    bool done = false;
  };
  // Hands the full fragment to the workers; waits while kMaxPending are
  // waiting or being compressed.
  void submit();
  // Waits until the workers have compressed every submitted fragment.
  void drain() const;
  void work();
  size_t unfinished() const REQUIRES(mu_) { return jobs_.size() - finished_; }

  // The writer's side (one thread at a time, see Compressor).
  std::string frag_;    // the current fragment, shorter than 64 KiB
  uint64_t total_ = 0;  // bytes written since NewCompressor

  // Shared with the workers.
  mutable scrivel::Mutex mu_;
  mutable scrivel::CondVar workCv_;  // the workers wait for fragments
  mutable scrivel::CondVar doneCv_;  // the writer waits for room or the end
  // The unit's full fragments in order. A deque: a worker keeps a pointer
  // to its job while compressing without the lock, and appending does not
  // move the others. Emptied only when no worker holds a job.
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;                 // the first job no worker has taken
  size_t finished_ GUARDED_BY(mu_) = 0;             // jobs compressed
  std::vector<std::string> spare_ GUARDED_BY(mu_);  // emptied fragment buffers for reuse
  int idleWorkers_ GUARDED_BY(mu_) = 0;
  mutable bool writerWaits_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;  // the compressor is being destroyed
  std::vector<std::jthread> workers_;
};

// A Snappy compressor with `workers` worker threads.
std::unique_ptr<Compressor> NewSnappyCompressor(int workers = SnappyCompressor::kDefaultWorkers);

}  // namespace slicer
