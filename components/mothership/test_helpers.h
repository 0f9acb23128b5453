// Shared pieces of the client's tests: a test backup server with a client
// pointed at it, slices of real oplog entries, a recording appender.
#pragma once

#include <gtest/gtest.h>
#include <snappy.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "components/mothership/mothership.h"
#include "components/slice/slice.h"
#include "scrivel/logger.h"
#include "scrivel/mutex.h"
#include "scrivel/test_appenders.h"
#include "tests/support/backup_server.h"
#include "vexno/bson.h"

namespace mothership::testing {

using namespace std::chrono_literals;

inline constexpr const char* kKey = "K3y-Secret-0123456789abcdef";

template <class T>
scrivel::Error ErrOf(const std::expected<T, scrivel::Error>& r) {
  return r ? scrivel::Error() : r.error();
}

// An oplog entry with the given position.
inline vexno::Document Entry(uint32_t t, uint32_t i, int64_t h) {
  vexno::DocumentBuilder b;
  b.AppendTimestamp("ts", vexno::Timestamp::From(t, i));
  b.AppendInt64("h", h);
  b.AppendString("op", "n");
  return b.Build();
}

// A slice as a slicer cuts it: `docs` compressed as one raw Snappy block,
// after a slice whose last document was `first` (none when null).
inline slice::Slice MakeSlice(const std::vector<vexno::Document>& docs, const vexno::Document* first = nullptr,
                              int64_t sliceNum = 0) {
  slice::Slice s;
  std::string raw;
  for (const auto& d : docs) {
    raw.append(reinterpret_cast<const char*>(d.data()), d.size());
    s.addDoc(d.bytes(), d);
  }
  snappy::Compress(raw.data(), raw.size(), &s.Bytes);
  if (first) s.FirstDoc = *first;
  if (docs.empty()) s.LastDoc = s.FirstDoc;
  s.SliceNum = sliceNum;
  s.CompressionFormat = "snappy";
  return s;
}
inline slice::Slice MakeSlice(const std::vector<vexno::Document>& docs, const vexno::Document& first,
                              int64_t sliceNum = 0) {
  return MakeSlice(docs, &first, sliceNum);
}

using RecordingAppender = scrivel_test::RecordingAppender;

// A test backup server and a client of it with short pauses; retry
// notices are collected instead of written.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.Start(), "");
    http = std::make_unique<HttpClient>(TransportOptions{.ConnectTimeout = 5s, .HeaderTimeout = 5s});
    client = Make(kKey, server.Address());
  }

  std::shared_ptr<Mothership> Make(const std::string& key, const std::string& address, const std::string& https = "false",
                                   const HttpClient* transport = nullptr) {
    MothershipOptions o;
    o.Client = transport ? transport : http.get();
    o.RetryPause = 10ms;
    o.RetryNotice = [this](const std::string& line) {
      scrivel::MutexLock lk(noticeMu);
      notices.push_back(line);
    };
    auto m = Mothership::NewMothership(key, address, https, std::move(o));
    EXPECT_TRUE(m.has_value());
    return m ? *m : nullptr;
  }

  std::vector<std::string> Notices() EXCLUDES(noticeMu) {
    scrivel::MutexLock lk(noticeMu);
    return notices;
  }
  void ClearNotices() EXCLUDES(noticeMu) {
    scrivel::MutexLock lk(noticeMu);
    notices.clear();
  }

  // The common query of this process.
  static std::string Params() { return "ah=" + localHostname() + "&sk=" + sessionId().Hex() + "&av=v20130701.2"; }

  // An address where nothing listens.
  static std::string DeadAddress() {
    testsupport::BackupServer s;
    EXPECT_EQ(s.Start(), "");
    std::string a = s.Address();
    s.Stop();
    return a;
  }

  testsupport::BackupServer server;
  std::unique_ptr<HttpClient> http;
  std::shared_ptr<Mothership> client;
  scrivel::Mutex noticeMu;
  std::vector<std::string> notices GUARDED_BY(noticeMu);
};

}  // namespace mothership::testing
