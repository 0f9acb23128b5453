#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "components/slicer/compressor.h"

namespace slicer {
namespace {

// The Snappy encoder compresses its input in independent fragments of this
// size; compressing fragment by fragment yields the same elements.
constexpr size_t kFragment = size_t{1} << 16;
// Room kept in front of the elements: the varint written by the encoder
// for each fragment lands there and is cut off again (at most 3 bytes for
// a fragment).
constexpr size_t kHeaderRoom = 5;

size_t varintLen(uint64_t n) {
  size_t len = 1;
  while (n >= 128) {
    n >>= 7;
    ++len;
  }
  return len;
}

void appendVarint(std::string& dst, uint64_t n) {
  while (n >= 128) {
    dst.push_back(static_cast<char>((n & 127) | 128));
    n >>= 7;
  }
  dst.push_back(static_cast<char>(n));
}

// Appends the elements (not the length header) of one fragment of at most
// kFragment bytes to `dst`, which must already hold at least 3 bytes: the
// encoder writes its header over the last bytes of `dst`, which are saved
// and put back, so nothing is copied twice.
void appendElements(std::string& dst, const char* data, size_t n) {
  const size_t hdr = varintLen(n);
  const size_t old = dst.size();
  dst.resize_and_overwrite(old + snappy::MaxCompressedLength(n), [&](char* p, size_t) {
    char saved[kHeaderRoom];
    std::memcpy(saved, p + old - hdr, hdr);
    size_t len = 0;
    snappy::RawCompress(data, n, p + old - hdr, &len);
    std::memcpy(p + old - hdr, saved, hdr);
    return old - hdr + len;
  });
}

}  // namespace

SnappyCompressor::SnappyCompressor(int workers) {
  for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this] { work(); });
}

SnappyCompressor::~SnappyCompressor() {
  {
    scrivel::MutexLock l(mu_);
    stopping_ = true;
  }
  workCv_.NotifyAll();
  for (auto& w : workers_) w.join();
}

void SnappyCompressor::work() {
  scrivel::MutexLock l(mu_);
  while (true) {
    ++idleWorkers_;
    workCv_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return next_ < jobs_.size() || stopping_; });
    --idleWorkers_;
    if (next_ == jobs_.size()) return;  // stopping, nothing left
    Job* job = &jobs_[next_++];
    if (writerWaits_) doneCv_.NotifyAll();  // room for the writer
    mu_.Unlock();
    std::string out(kHeaderRoom, '\0');
    appendElements(out, job->in.data(), job->in.size());
    job->in.clear();
    mu_.Lock();
    job->out = std::move(out);
    job->done = true;
    ++finished_;
    // The input buffer goes back at once: at most kMaxPending plus one per
    // worker are ever in use, whatever the size of the unit.
    spare_.push_back(std::move(job->in));
    if (writerWaits_) doneCv_.NotifyAll();
  }
}

void SnappyCompressor::submit() {
  bool wake = false;
  {
    scrivel::MutexLock l(mu_);
    while (unfinished() >= kMaxPending) {
      writerWaits_ = true;
      doneCv_.Wait(mu_);
      writerWaits_ = false;
    }
    wake = idleWorkers_ > 0;
    jobs_.push_back(Job{std::move(frag_), {}, false});
    if (!spare_.empty()) {
      frag_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      frag_ = std::string();
    }
  }
  if (wake) workCv_.NotifyOne();
}

void SnappyCompressor::drain() const {
  scrivel::MutexLock l(mu_);
  while (unfinished() > 0) {
    writerWaits_ = true;
    doneCv_.Wait(mu_);
    writerWaits_ = false;
  }
}

scrivel::Error SnappyCompressor::NewCompressor() {
  drain();
  {
    scrivel::MutexLock l(mu_);
    // No worker holds a job now; the outputs are freed with their jobs
    // (kept, they would hold an idle compressor's last unit).
    jobs_.clear();
    next_ = finished_ = 0;
  }
  frag_.clear();
  total_ = 0;
  return {};
}

std::expected<size_t, scrivel::Error> SnappyCompressor::Write(std::span<const uint8_t> bytes) {
  const char* p = reinterpret_cast<const char*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  while (n > 0) {
    if (frag_.capacity() < kFragment) frag_.reserve(kFragment);
    const size_t k = std::min(n, kFragment - frag_.size());
    frag_.append(p, k);
    p += k;
    n -= k;
    if (frag_.size() == kFragment) submit();
  }
  return bytes.size();
}

std::expected<std::string, scrivel::Error> SnappyCompressor::Bytes() const {
  if (total_ > 0xffffffffULL) {
    return std::unexpected(scrivel::PlainError("snappy: %d bytes exceed the block format's 4 GiB limit", total_));
  }
  drain();
  std::string out;
  scrivel::MutexLock l(mu_);  // no worker holds a job: only for the analysis
  if (jobs_.empty()) {
    // Everything is in the current fragment: one call makes the block.
    out.resize_and_overwrite(snappy::MaxCompressedLength(frag_.size()), [&](char* p, size_t) {
      size_t len = 0;
      snappy::RawCompress(frag_.data(), frag_.size(), p, &len);
      return len;
    });
    return out;
  }
  size_t elems = 0;
  for (const auto& j : jobs_) elems += j.out.size() - kHeaderRoom;
  out.reserve(kHeaderRoom + elems + snappy::MaxCompressedLength(frag_.size()));
  appendVarint(out, total_);
  for (const auto& j : jobs_) out.append(j.out, kHeaderRoom, j.out.size() - kHeaderRoom);
  if (!frag_.empty()) appendElements(out, frag_.data(), frag_.size());
  return out;
}

std::unique_ptr<Compressor> NewSnappyCompressor(int workers) { return std::make_unique<SnappyCompressor>(workers); }

}  // namespace slicer
