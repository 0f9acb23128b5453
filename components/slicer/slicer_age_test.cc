// A slice's age is counted from after the document held over from the
// previous slice has been written into it, so that a slow write of that
// document does not cut the slice before anything else could join it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/slicer/slicer.h"

namespace slicer {
namespace {

using namespace std::chrono_literals;

// Keeps the bytes as they are; a write of `slowSize` bytes takes `delay`.
class SlowCompressor final : public Compressor {
 public:
  SlowCompressor(size_t slowSize, std::chrono::milliseconds delay) : slowSize_(slowSize), delay_(delay) {}
  std::expected<std::string, scrivel::Error> Bytes() const override { return buf_; }
  std::string Name() const override { return "raw"; }
  scrivel::Error NewCompressor() override {
    buf_.clear();
    return scrivel::Error();
  }
  std::expected<size_t, scrivel::Error> Write(std::span<const uint8_t> bytes) override {
    if (bytes.size() == slowSize_) std::this_thread::sleep_for(delay_);
    buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes.size();
  }

 private:
  const size_t slowSize_;
  const std::chrono::milliseconds delay_;
  std::string buf_;
};

vexno::Document Doc(size_t textSize) {
  vexno::DocumentBuilder b;
  b.AppendString("s", std::string(textSize, 'x'));
  return b.Build();
}

TEST(SlicerAgeTest, CountedFromAfterTheHeldOverDocument) {
  // a fills most of the first slice; b does not fit beside it and is held
  // over, and its write takes longer than a slice may age; c waits queued.
  const vexno::Document a = Doc(600), b = Doc(700), c = Doc(50);
  auto s = NewSlicer(kDocsCapacity, kSlicesCapacity, 10000, 1000, 300ms,
                     std::make_unique<SlowCompressor>(b.size(), 600ms));
  std::mutex mu;
  std::vector<slice::SlicePtr> got;
  for (const auto& d : {a, b, c}) ASSERT_TRUE(s->writeDoc(d));
  s->Docs.Close();
  s->Start([&](const slice::SlicePtr& sl) {
    std::lock_guard l(mu);
    got.push_back(sl);
    return scrivel::Error();
  });
  EXPECT_TRUE(s->Wait().ok());
  s.reset();

  // [a], then b with c beside it: the second slice's age began after b.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->NumDocs, 1);
  EXPECT_EQ(got[1]->NumDocs, 2);
  EXPECT_EQ(got[1]->UnzippedSize, static_cast<int64_t>(b.size() + c.size()));
}

}  // namespace
}  // namespace slicer
