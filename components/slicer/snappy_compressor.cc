#include <snappy.h>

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

SnappyCompressor::SnappyCompressor() : elems_(kHeaderRoom, '\0'), worker_([this] { work(); }) {}

SnappyCompressor::~SnappyCompressor() {
  {
    scrivel::MutexLock l(mu_);
    stopping_ = true;
  }
  workCv_.NotifyAll();
  // worker_ is joined next, as the last member.
}

void SnappyCompressor::work() {
  scrivel::MutexLock l(mu_);
  while (true) {
    workCv_.Wait(mu_, [&]() NO_THREAD_SAFETY_ANALYSIS { return !pending_.empty() || stopping_; });
    if (pending_.empty()) return;  // stopping, nothing left
    std::string frag = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    if (writerWaits_) doneCv_.NotifyAll();  // room for the writer
    mu_.Unlock();
    appendElements(elems_, frag.data(), frag.size());
    frag.clear();
    mu_.Lock();
    busy_ = false;
    spare_.push_back(std::move(frag));
    if (writerWaits_) doneCv_.NotifyAll();
  }
}

void SnappyCompressor::submit() {
  bool idle = false;
  {
    scrivel::MutexLock l(mu_);
    while (pending_.size() >= kMaxPending) {
      writerWaits_ = true;
      doneCv_.Wait(mu_);
      writerWaits_ = false;
    }
    idle = pending_.empty() && !busy_;
    pending_.push_back(std::move(frag_));
    if (!spare_.empty()) {
      frag_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      frag_ = std::string();
    }
  }
  if (idle) workCv_.NotifyOne();
}

void SnappyCompressor::drain() const {
  scrivel::MutexLock l(mu_);
  while (!pending_.empty() || busy_) {
    writerWaits_ = true;
    doneCv_.Wait(mu_);
    writerWaits_ = false;
  }
}

scrivel::Error SnappyCompressor::NewCompressor() {
  drain();
  elems_.resize(kHeaderRoom);  // keeps the capacity for the next slice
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
  if (elems_.size() == kHeaderRoom) {
    // Everything is in the current fragment: one call makes the block.
    out.resize_and_overwrite(snappy::MaxCompressedLength(frag_.size()), [&](char* p, size_t) {
      size_t len = 0;
      snappy::RawCompress(frag_.data(), frag_.size(), p, &len);
      return len;
    });
    return out;
  }
  const size_t elems = elems_.size() - kHeaderRoom;
  out.reserve(kHeaderRoom + elems + snappy::MaxCompressedLength(frag_.size()));
  appendVarint(out, total_);
  out.append(elems_, kHeaderRoom, elems);
  if (!frag_.empty()) appendElements(out, frag_.data(), frag_.size());
  return out;
}

std::unique_ptr<Compressor> NewSnappyCompressor() { return std::make_unique<SnappyCompressor>(); }

}  // namespace slicer
