#include "components/slicer/slicer.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "components/slicer/snappy_test_decoder.h"

namespace slicer {
namespace {

using namespace std::chrono_literals;
using slice::SlicePtr;
using vexno::Document;

constexpr int64_t MiB = 1 << 20;
constexpr auto kLong = std::chrono::hours(1);  // slices are never cut by age

// A valid BSON document of exactly `total` bytes: {"s": "<text>"}.
Document MakeDoc(size_t total, uint32_t seed) {
  const size_t n = total - 13;  // 4 length + 1 type + "s\0" + 4 strlen + text + NUL + terminator
  std::string b;
  b.reserve(total);
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  le32(static_cast<uint32_t>(total));
  b.push_back(0x02);
  b.append("s", 2);
  le32(static_cast<uint32_t>(n + 1));
  std::string word = "doc" + std::to_string(seed) + "-";
  for (size_t i = 0; i < n; ++i) b.push_back(word[i % word.size()]);
  b.push_back('\0');
  b.push_back('\0');
  auto d = Document::FromBytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  EXPECT_TRUE(d.has_value());
  return *d;
}

// A buffer that is not one BSON document: its length prefix says 64.
Document MalformedDoc() {
  std::string b(32, '\0');
  b[0] = 64;
  return Document::CopyTrusted(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// Collects the slices the upload thread hands over; `hook` may delay or
// fail the consumption of slice number `i`.
class Collector {
 public:
  std::function<scrivel::Error(size_t i)> hook;

  SliceConsumer Consumer() {
    return [this](const SlicePtr& s) {
      size_t i;
      {
        std::lock_guard<std::mutex> l(mu_);
        i = got_.size();
        got_.push_back(s);
      }
      cv_.notify_all();
      return hook ? hook(i) : scrivel::Error();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return got_.size() >= n; });
  }
  std::vector<SlicePtr> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SlicePtr> got_;
};

// Polls `cond` for up to 30 s (for states that other threads reach).
template <class F>
bool Eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

std::string Concat(const std::vector<Document>& docs, const std::vector<int>& idx) {
  std::string s;
  for (int i : idx) s.append(reinterpret_cast<const char*>(docs[i].data()), docs[i].size());
  return s;
}

// Checks numbering, counts, bounding documents and the decoded payload of
// every slice against the documents each should hold.
void ExpectSlices(const std::vector<SlicePtr>& slices, const std::vector<Document>& docs,
                  const std::vector<std::vector<int>>& groups) {
  ASSERT_EQ(slices.size(), groups.size());
  std::optional<Document> last;
  for (size_t k = 0; k < slices.size(); ++k) {
    SCOPED_TRACE("slice " + std::to_string(k));
    const auto& s = *slices[k];
    const auto& g = groups[k];
    EXPECT_EQ(s.SliceNum, int64_t(k));
    EXPECT_EQ(s.CompressionFormat, "snappy");
    EXPECT_EQ(s.NumDocs, int64_t(g.size()));
    const std::string want = Concat(docs, g);
    EXPECT_EQ(s.UnzippedSize, int64_t(want.size()));
    auto decoded = testing::DecodeSnappyBlock(s.Bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == want) << "payload differs";
    std::string viaLibrary;
    ASSERT_TRUE(snappy::Uncompress(s.Bytes.data(), s.Bytes.size(), &viaLibrary));
    EXPECT_TRUE(viaLibrary == want);
    EXPECT_EQ(s.FirstDoc, last);
    if (!g.empty()) last = docs[g.back()];
    EXPECT_EQ(s.LastDoc, last);
  }
}

// How a producer drives a slicer: through its input queue (the sync and
// the fetch), or filling the open slice itself (the tail).
enum class Path { kQueued, kDirect };
std::string PathName(const ::testing::TestParamInfo<Path>& p) {
  return p.param == Path::kQueued ? "Queued" : "Direct";
}
void StartOn(Path p, Slicer& s, SliceConsumer c) {
  if (p == Path::kDirect) {
    s.StartDirect(std::move(c));
  } else {
    s.Start(std::move(c));
  }
}
// The direct path is given the bytes as the tail gives them, lent for the
// call only: they are overwritten as soon as it returns, so a slicer that
// kept them (for a slice's LastDoc, say) would show the scribble.
bool WriteOn(Path p, Slicer& s, const Document& d) {
  if (p == Path::kQueued) return s.writeDoc(d);
  thread_local std::vector<uint8_t> lent;
  lent.assign(d.bytes().begin(), d.bytes().end());
  const bool taken = s.writeDocDirect(std::span<const uint8_t>(lent));
  std::fill(lent.begin(), lent.end(), uint8_t{0xEE});
  return taken;
}
void EndOn(Path p, Slicer& s) {
  if (p == Path::kDirect) {
    s.EndDirect();
  } else {
    s.Docs.Close();
  }
}

// Runs one slicer over `sizes` (then closes the input) and returns what
// the consumer received; Wait must report no error.
std::vector<SlicePtr> RunSlicer(const std::vector<Document>& docs, int64_t minSize, int64_t maxSize,
                                size_t docsCap = kDocsCapacity, size_t slicesCap = kSlicesCapacity,
                                std::function<scrivel::Error(size_t)> hook = nullptr, Path path = Path::kQueued) {
  Collector c;
  c.hook = std::move(hook);
  auto s = NewSlicer(docsCap, slicesCap, minSize, maxSize, kLong, NewSnappyCompressor());
  StartOn(path, *s, c.Consumer());
  for (const auto& d : docs) EXPECT_TRUE(WriteOn(path, *s, d));
  EndOn(path, *s);
  EXPECT_TRUE(s->Wait().ok());
  if (path == Path::kDirect) {
    // What the tail reports as its position: the last document taken.
    EXPECT_EQ(s->LastTaken(), docs.empty() ? std::nullopt : std::optional<Document>(docs.back()));
  }
  EXPECT_FALSE(s->IsAlive());
  s.reset();
  return c.Got();
}

std::vector<Document> MakeDocs(const std::vector<int64_t>& sizes) {
  std::vector<Document> docs;
  for (size_t i = 0; i < sizes.size(); ++i) docs.push_back(MakeDoc(sizes[i], uint32_t(i)));
  return docs;
}

// The cut rules scale with the two bounds: the table runs with bounds of
// 10 and 15 units of `u` bytes.
struct SizeCase {
  std::string name;
  std::vector<int64_t> sizes;
  std::vector<std::vector<int>> groups;
};
std::vector<SizeCase> SizeCases(int64_t u) {
  return {
      {"input closed before any document", {}, {{}}},
      {"ten documents of one unit: cut at exactly 10 units", {u, u, u, u, u, u, u, u, u, u, 100},
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}}},
      {"reaching exactly 15 units is taken", {10 * u - 1, 5 * u + 1, 100}, {{0, 1}, {2}}},
      {"one byte over 15 units is held over; closed with it below the minimum", {10 * u - 1, 5 * u + 2}, {{0}, {1}}},
      {"held-over document reaches the minimum, then the input closes", {10 * u - 1, 10 * u}, {{0}, {1}, {}}},
      {"document above 15 units at an empty slice", {16 * u}, {{}, {0}, {}}},
      {"document above 15 units after another", {100, 16 * u, 100}, {{0}, {1}, {2}}},
  };
}

// Both ways of filling a slicer obey the same rules: these tests run on each.
class SlicerPathTest : public ::testing::TestWithParam<Path> {};
INSTANTIATE_TEST_SUITE_P(Paths, SlicerPathTest, ::testing::Values(Path::kQueued, Path::kDirect), PathName);

TEST_P(SlicerPathTest, CutsBySizeAndEndsWithTheInput) {
  constexpr int64_t KiB = 1024;
  for (const auto& tc : SizeCases(KiB)) {
    SCOPED_TRACE(tc.name + " (KiB)");
    auto docs = MakeDocs(tc.sizes);
    ExpectSlices(RunSlicer(docs, 10 * KiB, 15 * KiB, kDocsCapacity, kSlicesCapacity, nullptr, GetParam()), docs,
                 tc.groups);
  }
  // Both bounds at once with the real values: 10 MiB and 15 MiB.
  static_assert(kMinSliceSize == 10 * MiB && kMaxSliceSize == 15 * MiB);
  const auto real = SizeCases(MiB)[2];
  SCOPED_TRACE(real.name + " (MiB)");
  auto docs = MakeDocs(real.sizes);
  ExpectSlices(RunSlicer(docs, kMinSliceSize, kMaxSliceSize, kDocsCapacity, kSlicesCapacity, nullptr, GetParam()),
               docs, real.groups);
}

// The cut rule as a plain sequential model, for random inputs.
std::vector<std::vector<int>> ModelGroups(const std::vector<int64_t>& sizes, int64_t minSize, int64_t maxSize) {
  std::vector<std::vector<int>> groups;
  size_t i = 0;
  int held = -1;
  for (;;) {
    std::vector<int> cur;
    int64_t size = 0;
    if (held >= 0) {
      cur.push_back(held);
      size = sizes[held];
      held = -1;
    }
    while (size < minSize) {
      if (i == sizes.size()) {
        groups.push_back(cur);
        return groups;
      }
      if (size + sizes[i] > maxSize) {
        held = int(i++);
        break;
      }
      size += sizes[i];
      cur.push_back(int(i++));
    }
    groups.push_back(cur);
  }
}

// Many small documents through small queues and a consumer that is
// sometimes slow: every document arrives once, in order, in the slice the
// cut rule gives it.
TEST_P(SlicerPathTest, ManyDocumentsThroughSmallQueuesArriveInOrder) {
  std::mt19937 rng(42);
  std::vector<int64_t> sizes;
  for (int i = 0; i < 20000; ++i) sizes.push_back(20 + rng() % 600);
  sizes[500] = 9000;  // larger than the maximum
  auto docs = MakeDocs(sizes);
  auto hook = [](size_t i) {
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    return scrivel::Error();
  };
  auto got = RunSlicer(docs, 4096, 6000, 5, 2, hook, GetParam());
  ExpectSlices(got, docs, ModelGroups(sizes, 4096, 6000));
}

TEST_P(SlicerPathTest, IdleSlicesAreCutByAgeAndKeepTheLastDocument) {
  Collector c;
  auto s = NewSlicer(kDocsCapacity, kSlicesCapacity, kMinSliceSize, kMaxSliceSize, 20ms, NewSnappyCompressor());
  StartOn(GetParam(), *s, c.Consumer());
  ASSERT_TRUE(c.WaitFor(3));
  const Document d = MakeDoc(200, 1);
  ASSERT_TRUE(WriteOn(GetParam(), *s, d));
  size_t withDoc = 0;
  ASSERT_TRUE(Eventually([&] {
    auto got = c.Got();
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i]->NumDocs > 0) withDoc = i;
    }
    return withDoc > 0 && got.size() >= withDoc + 3;
  }));
  s->Kill();
  EXPECT_TRUE(s->Wait().ok());
  s.reset();

  auto got = c.Got();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("slice " + std::to_string(i));
    EXPECT_EQ(got[i]->SliceNum, int64_t(i));
    if (i == withDoc) {
      EXPECT_EQ(got[i]->NumDocs, 1);
      EXPECT_EQ(testing::DecodeSnappyBlock(got[i]->Bytes), Concat({d}, {0}));
      EXPECT_EQ(got[i]->FirstDoc, std::nullopt);
      EXPECT_EQ(got[i]->LastDoc, d);
      continue;
    }
    EXPECT_EQ(got[i]->NumDocs, 0);
    EXPECT_EQ(got[i]->UnzippedSize, 0);
    EXPECT_EQ(got[i]->Bytes, std::string(1, '\0'));
    const std::optional<Document> bound = i < withDoc ? std::nullopt : std::optional<Document>(d);
    EXPECT_EQ(got[i]->FirstDoc, bound);
    EXPECT_EQ(got[i]->LastDoc, bound);
  }
}

TEST_P(SlicerPathTest, KillWhileIdleEndsBothThreads) {
  Collector c;
  auto s = NewSlicer(kDocsCapacity, kSlicesCapacity, kMinSliceSize, kMaxSliceSize, kLong, NewSnappyCompressor());
  StartOn(GetParam(), *s, c.Consumer());
  EXPECT_TRUE(s->IsAlive());
  s->Kill();
  s->Kill();
  EXPECT_FALSE(s->IsAlive());
  // Returns only once both threads have ended (the error queue is closed
  // by the second): the batching thread does not sit out the slice's hour.
  EXPECT_TRUE(s->Wait().ok());
  EXPECT_FALSE(WriteOn(GetParam(), *s, MakeDoc(100, 1)));
  EXPECT_TRUE(c.Got().empty());
}

TEST(SlicerTest, KillReleasesABlockedProducer) {
  auto s = NewSlicer(2, 1, kMinSliceSize, kMaxSliceSize, kLong, NewSnappyCompressor());  // not started
  ASSERT_TRUE(s->writeDoc(MakeDoc(100, 1)));
  ASSERT_TRUE(s->writeDoc(MakeDoc(100, 2)));
  auto third = std::async(std::launch::async, [&] { return s->writeDoc(MakeDoc(100, 3)); });
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);
  s->Kill();
  EXPECT_FALSE(third.get());
  EXPECT_EQ(s->Docs.Size(), 2u);
}

// The queues and the age that every user of a slicer builds it with: 100
// documents wait for the batching thread, 10 slices for the upload thread,
// and a slice is cut once it has been open for a minute. The minute is not
// waited out here; the value is the one every user passes.
TEST(SlicerTest, ProductQueuesAndAge) {
  auto s = NewSlicer(kDocsCapacity, kSlicesCapacity, kMinSliceSize, kMaxSliceSize, kSliceTimeout,
                     NewSnappyCompressor());  // not started
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s->Docs.TryPut(MakeDoc(100, i)), ChanStatus::kOk) << i;
  EXPECT_EQ(s->Docs.TryPut(MakeDoc(100, 100)), ChanStatus::kWouldBlock);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(s->Slices.TryPut(s->NewSlice()), ChanStatus::kOk) << i;
  EXPECT_EQ(s->Slices.TryPut(s->NewSlice()), ChanStatus::kWouldBlock);
  EXPECT_EQ(kSliceTimeout, std::chrono::seconds(60));
}

// With the consumer stuck on the first slice and one document per slice,
// the producer stops after 1 (consuming) + 2 (queued slices) + 1 (waiting
// to be queued) + 3 (queued documents) documents, then resumes.
TEST(SlicerTest, BackPressureBoundsWhatIsInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Collector c;
  c.hook = [&](size_t i) {
    if (i == 0) released.wait();
    return scrivel::Error();
  };
  auto s = NewSlicer(3, 2, 50, 1000, kLong, NewSnappyCompressor());
  s->Start(c.Consumer());
  std::vector<Document> docs;
  for (int i = 0; i < 20; ++i) docs.push_back(MakeDoc(100, i));
  std::atomic<int> written{0};
  std::thread producer([&] {
    for (const auto& d : docs) {
      if (!s->writeDoc(d)) return;
      ++written;
    }
    s->Docs.Close();
  });
  ASSERT_TRUE(Eventually([&] { return written == 7 && s->Docs.Size() == 3 && s->Slices.Size() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(written.load(), 7);  // the eighth document waits for room
  release.set_value();
  producer.join();
  EXPECT_TRUE(s->Wait().ok());
  s.reset();
  std::vector<std::vector<int>> groups;
  for (int i = 0; i < 20; ++i) groups.push_back({i});
  groups.push_back({});
  ExpectSlices(c.Got(), docs, groups);
}

// Filling directly, the producer itself waits for room in Slices, and a
// Kill releases it without the document.
TEST(SlicerDirectTest, ProducerWaitsForRoomAndKillReleasesIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Collector c;
  c.hook = [&](size_t i) {
    if (i == 0) released.wait();
    return scrivel::Error();
  };
  auto s = NewSlicer(kDocsCapacity, 1, 50, 1000, kLong, NewSnappyCompressor());
  s->StartDirect(c.Consumer());
  // One document per slice: slice 0 is being consumed, slice 1 waits in
  // Slices, and the document that would cut slice 2 waits for room.
  ASSERT_TRUE(s->writeDocDirect(MakeDoc(100, 0)));
  ASSERT_TRUE(c.WaitFor(1));
  ASSERT_TRUE(s->writeDocDirect(MakeDoc(100, 1)));
  auto third = std::async(std::launch::async, [&] { return s->writeDocDirect(MakeDoc(100, 2)); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(s->Slices.Size(), 1u);
  s->Kill();
  // Kill releases the waiting call. It answers true when it had already
  // taken the document into slice 2 (then dropped with the slicer), false
  // when a slow start let it see the Kill first; either way it returns.
  EXPECT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(s->writeDocDirect(MakeDoc(100, 3)));
  release.set_value();
  EXPECT_TRUE(s->Wait().ok());
  s.reset();
  EXPECT_EQ(c.Got().size(), 1u);
}

TEST_P(SlicerPathTest, ConsumerErrorDropsQueuedSlices) {
  Collector c;
  auto s = NewSlicer(kDocsCapacity, kSlicesCapacity, 50, 1000, kLong, NewSnappyCompressor());
  Slicer* raw = s.get();
  c.hook = [&](size_t i) {
    if (i < 3) return scrivel::Error();
    // Slice 3 fails once slices 4 and 5 wait behind it.
    EXPECT_TRUE(Eventually([&] { return raw->Slices.Size() >= 2; }));
    return scrivel::PlainError("upload failed: %v", i);
  };
  StartOn(GetParam(), *s, c.Consumer());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(WriteOn(GetParam(), *s, MakeDoc(100, i)));
  scrivel::Error err = s->Wait();
  EXPECT_EQ(err.Text(), "upload failed: 3");
  EXPECT_FALSE(s->IsAlive());
  EXPECT_FALSE(WriteOn(GetParam(), *s, MakeDoc(100, 9)));
  s.reset();  // joins both threads
  auto got = c.Got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back()->SliceNum, 3);
}

// The batching thread fails while the upload under way is about to fail
// too: the first error is kept, the second dropped, and the queue is
// closed only after both threads ended (a put into the closed queue would
// end the process).
TEST_P(SlicerPathTest, FirstOfTwoFailuresIsKept) {
  Collector c;
  auto s = NewSlicer(kDocsCapacity, kSlicesCapacity, 50, 1000, kLong, NewSnappyCompressor());
  Slicer* raw = s.get();
  c.hook = [&](size_t) {
    EXPECT_TRUE(Eventually([&] { return !raw->IsAlive(); }));
    return scrivel::PlainError("upload failed");
  };
  StartOn(GetParam(), *s, c.Consumer());
  ASSERT_TRUE(WriteOn(GetParam(), *s, MakeDoc(100, 0)));
  ASSERT_TRUE(c.WaitFor(1));
  ASSERT_TRUE(WriteOn(GetParam(), *s, MalformedDoc()));  // taken; the slicer stops
  scrivel::Error err = s->Wait();
  EXPECT_FALSE(WriteOn(GetParam(), *s, MakeDoc(100, 1)));
  EXPECT_TRUE(err.IsStack());
  EXPECT_EQ(err.Message(),
            "Error marshalling a document. Err: a document of 32 bytes declares a length of 64 or lacks its "
            "terminator");
  EXPECT_TRUE(s->Wait().ok());  // closed once both ended, the second error dropped
  s.reset();
  EXPECT_EQ(c.Got().size(), 1u);
}

// Fails in the one operation `failIn` names.
class FailingCompressor : public Compressor {
 public:
  explicit FailingCompressor(std::string failIn) : failIn_(std::move(failIn)) {}
  std::expected<std::string, scrivel::Error> Bytes() const override {
    if (failIn_ == "Bytes") return std::unexpected(scrivel::Error::Plain("boom in Bytes"));
    return std::string(1, '\0');
  }
  std::string Name() const override { return "failing"; }
  scrivel::Error NewCompressor() override {
    return failIn_ == "NewCompressor" ? scrivel::Error::Plain("boom in NewCompressor") : scrivel::Error();
  }
  std::expected<size_t, scrivel::Error> Write(std::span<const uint8_t> b) override {
    if (failIn_ == "Write") return std::unexpected(scrivel::Error::Plain("boom in Write"));
    return b.size();
  }

 private:
  std::string failIn_;
};

// On the direct path the producer, not a task of the slicer, records the
// marshalling error, and its own Kill ends both tasks at once; the error
// must still be queued (and the process must not end on a closed queue),
// however the threads interleave. Many short rounds, with two busy threads
// so that the producer is now and then preempted between its Kill and its
// put (only two: the suite runs beside timing-sensitive tests).
TEST(SlicerDirectTest, MalformedDocumentIsKeptWhileTheTasksEnd) {
  constexpr int kRounds = 10000;
  std::vector<std::jthread> busy;  // stopped and joined on every way out
  for (int i = 0; i < 2; ++i)
    busy.emplace_back([](std::stop_token st) {
      while (!st.stop_requested()) {
      }
    });
  for (int round = 0; round < kRounds; ++round) {
    // A compressor without threads of its own: each round starts only the
    // slicer's two.
    auto s = NewSlicer(kDocsCapacity, kSlicesCapacity, 50, 1000, kLong, std::make_unique<FailingCompressor>(""));
    s->StartDirect([](const SlicePtr&) { return scrivel::Error(); });
    ASSERT_TRUE(s->writeDocDirect(MalformedDoc()));
    scrivel::Error err = s->Wait();
    ASSERT_FALSE(err.ok()) << "round " << round;
    ASSERT_EQ(err.Message().rfind("Error marshalling a document. Err: ", 0), 0u) << err.Message();
    EXPECT_FALSE(s->writeDocDirect(MakeDoc(100, 0)));
  }
}

// A failure in any of the compressor's operations ends the process, also
// in the two whose results the slicer used to drop.
TEST(SlicerDeathTest, CompressionFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::string op : {"Bytes", "NewCompressor", "Write"}) {
    SCOPED_TRACE(op);
    EXPECT_DEATH(
        {
          Slicer s(2, 1, 10, 20, kLong, std::make_unique<FailingCompressor>(op));
          s.writeDoc(MakeDoc(16, 0));
          s.Docs.Close();
          (void)s.Slice();
        },
        "Unexpected compression error\\. Err: boom in " + op);
  }
}

}  // namespace
}  // namespace slicer
