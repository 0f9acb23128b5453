// The retried PUT: five attempts, notices and pauses, no retry once a reply
// has arrived; and the client under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/mothership/test_helpers.h"

namespace mothership {
namespace {

using namespace testing;
using Fault = testsupport::Fault;

class RetryTest : public ClientFixture {};

TEST_F(RetryTest, FiveAttemptsWithNoticesAndPausesThenFail) {
  MothershipOptions o;
  o.Client = http.get();
  o.RetryPause = 300ms;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::time_point> noticed;
  o.RetryNotice = [&](const std::string& l) {
    lines.push_back(l);
    noticed.push_back(std::chrono::steady_clock::now());
  };
  auto dead = *Mothership::NewMothership(kKey, DeadAddress(), "false", o);
  // After its last notice the failing call still makes its stack-carrying
  // error, which takes time (measured here without the last pause: about
  // 170 ms when it is the process's first, which loads the debug
  // information, 60 to 90 ms otherwise). The first is made here, and the
  // pause is long beside the rest, so that neither can pass for the pause.
  (void)scrivel::NewStackError("warm-up");  // only its side effect counts
  scrivel::Error err = dead->PushOplogSlice("rs-1", MakeSlice({Entry(2, 1, 5)}, Entry(1, 1, 1)));
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], "Failed pushing a oplog slice. Retry #" + std::to_string(i + 1) + "\n");
  // A pause follows every failed attempt, the fifth included: timed from
  // each notice, so that the time other steps take cannot stand in for one.
  for (int i = 0; i < 4; ++i) EXPECT_GE(noticed[i + 1] - noticed[i], o.RetryPause) << i;
  EXPECT_GE(returned - noticed[4], o.RetryPause);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.IsStack());
  EXPECT_TRUE(err.Text().starts_with("Error pushing request. Last Err: PUT http://" + dead->baseUri().substr(7) +
                                     "/backup/oplog/v2/slice/" + std::string(Mothership::kMask) + "/rs-1/1:1/2:1/5/1/"))
      << err.Text();
  EXPECT_EQ(err.Text().find(kKey), std::string::npos);
}

TEST_F(RetryTest, NoticeTextFollowsTheUrl) {
  auto dead = Make(kKey, DeadAddress());
  std::string base = dead->baseUri() + "/backup/";
  const std::string K = kKey, M(Mothership::kMask);
  struct Case {
    std::string path, notice;
  } cases[] = {
      {"sync/v2/slice/" + K + "/rs/x", "Failed pushing a sync slice. Retry #1\n"},
      {"oplog/v2/slice/" + K + "/rs/x", "Failed pushing a oplog slice. Retry #1\n"},
      {"sync/v2/missingDocsSlice/" + K + "/s/f", "Failed pushing a fetch slice. Retry #1\n"},
      // The first matching row decides, wherever the text stands.
      {"oplog/v2/slice/" + K + "/sync/v2/slice/", "Failed pushing a sync slice. Retry #1\n"},
      {"rollback/v2/unknownOplogID/" + K + "/rs",
       "Failed pushing an unknown slice. Url: " + base + "rollback/v2/unknownOplogID/" + M + "/rs Retry #1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ClearNotices();
    auto r = dead->doPushRequest(base + c.path, "body");
    ASSERT_FALSE(r.has_value());
    auto got = Notices();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], c.notice);
  }
}

TEST_F(RetryTest, DefaultNoticeIsOneLineOnStandardError) {
  auto dead = *Mothership::NewMothership(kKey, DeadAddress(), "false", {.Client = http.get(), .RetryPause = 1ms});
  ::testing::internal::CaptureStderr();
  scrivel::Error err = dead->UnknownOplogID("rs-9");
  std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  std::string want;
  for (int i = 1; i <= 5; ++i) {
    want += "Failed pushing an unknown slice. Url: " + dead->baseUri() + "/backup/rollback/v2/unknownOplogID/" +
            std::string(Mothership::kMask) + "/rs-9?" + Params() + " Retry #" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(out, want);
}

TEST_F(RetryTest, AFailedAttemptThenAReply) {
  auto slice = MakeSlice({Entry(7, 1, 70), Entry(7, 2, -71)}, Entry(7, 0, 1));
  // A connection closed before the reply, then one cut by the header time-out.
  HttpClient quick(TransportOptions{.ConnectTimeout = 5s, .HeaderTimeout = 300ms});
  auto m = Make(kKey, server.Address(), "false", &quick);
  server.AddFault(Fault::Closed("oplog/v2/slice", 1));
  server.AddFault(Fault::Delayed("oplog/v2/slice", 20s, 1));
  scrivel::Error err = m->PushOplogSlice("rs-1", slice);
  EXPECT_TRUE(err.ok()) << err.Text();
  auto got = Notices();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "Failed pushing a oplog slice. Retry #1\n");
  EXPECT_EQ(got[1], "Failed pushing a oplog slice. Retry #2\n");
  // Every attempt sent the same bytes.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.Body, slice.Bytes);
  auto slices = server.Slices();
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_FALSE(slices[0].Rejected) << slices[0].RejectReason;
  EXPECT_EQ(slices[0].Docs.size(), 2u);
  server.Stop();
}

// An upload redirected with 302 or 303 would go on as a GET without its
// body, and a GET answered "OK" would count the slice as stored: such a
// redirect is a failed attempt instead, retried like any other.
TEST_F(RetryTest, ARedirectThatWouldDropTheBodyIsAFailedAttempt) {
  auto slice = MakeSlice({Entry(7, 1, 70), Entry(7, 2, -71)}, Entry(7, 0, 1));
  server.AddFault(Fault::Redirect("oplog/v2/slice", 303, "/backup/elsewhere", 1));
  server.AddFault(Fault::WithBody("/backup/elsewhere", R"({"status":"OK"})"));
  scrivel::Error err = client->PushOplogSlice("rs-1", slice);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(Notices(), std::vector<std::string>{"Failed pushing a oplog slice. Retry #1\n"});
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "PUT");
    EXPECT_EQ(r.Body, slice.Bytes);
  }
  auto slices = server.Slices();
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].Docs.size(), 2u);

  // Redirected every time: the attempts run out, and the error names the redirect.
  server.ClearRecords();
  server.AddFault(Fault::Redirect("oplog/v2/slice", 302, "/backup/elsewhere"));
  err = client->PushOplogSlice("rs-1", slice);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Text().starts_with("Error pushing request. Last Err: PUT ")) << err.Text();
  EXPECT_NE(err.Text().find(": a 302 redirect to http://" + server.Address() +
                            "/backup/elsewhere would drop the request body"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(err.Text().find(kKey), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_TRUE(server.Slices().empty());
}

TEST_F(RetryTest, AnyReplyEndsTheAttempts) {
  for (int code : {200, 404, 500, 503}) {
    SCOPED_TRACE(code);
    server.ClearFaults();
    server.ClearRecords();
    server.AddFault(Fault::WithBody("unknownOplogID", "<html>busy</html>", code));
    scrivel::Error err = client->UnknownOplogID("rs");
    EXPECT_TRUE(err.Text().starts_with("Error parsing JSON. Response: <html>busy</html> Err: ")) << err.Text();
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  server.ClearFaults();
  server.AddFault(Fault::StatusNotOk("commonPointFound", "ERROR", "no such set", 1));
  scrivel::Error err = client->CommonPointFound("rs", slice::OplogID{1, 2});
  EXPECT_EQ(err.Message(), "Expected `status`: `OK`. Received: `ERROR` Message: `no such set`");
  EXPECT_TRUE(Notices().empty());
}

TEST_F(RetryTest, UnparseableUrlFailsAtOnce) {
  auto bad = Make(kKey, "127.0.0.1:99999");
  scrivel::Error err = bad->UnknownOplogID("rs");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Text().starts_with("Error creating PUT request. Url: http://127.0.0.1:99999/backup/rollback/v2/"
                                     "unknownOplogID/" + std::string(Mothership::kMask) + "/rs?" + Params() + " Err: "))
      << err.Text();
  EXPECT_EQ(err.Text().find(kKey), std::string::npos);
  EXPECT_TRUE(Notices().empty());
  // ResyncRequired is a single POST: no notice, no pause either.
  auto dead = Make(kKey, DeadAddress());
  EXPECT_TRUE(dead->ResyncRequired("rs").Text().starts_with("Error posting resync required. Err: "));
  EXPECT_TRUE(Notices().empty());
}

// After a slice that went through (its connection kept), a connection that
// dies under the next upload before any reply is one failed attempt with
// its notice, and the server sees no request beyond the attempts (a slice
// sent again behind the client's back would reach the server with a number
// it may have taken already).
TEST_F(RetryTest, AConnectionDyingUnderAnUploadIsOneAttempt) {
  testsupport::BackupServer::Options so;
  so.SyncModel = true;  // slice numbers from 0, without a gap or a repeat
  testsupport::BackupServer syncs(so);
  ASSERT_EQ(syncs.Start(), "");
  auto m = Make(kKey, syncs.Address());
  const slice::OplogID start{(int64_t(100) << 32) | 5, 7};
  auto id = m->PostSync("rs-1", start, {});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  const SyncView sync{"rs-1", *id, start, scrivel::Logger("agent.sync.x", {})};
  struct Case {
    int closed;       // connections closed without a reply
    size_t attempts;  // requests that reach the server
    bool stored;
  } cases[] = {{1, 2, true}, {-1, 5, false}};
  int64_t num = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closed);
    ASSERT_TRUE(m->PushSyncSlice(sync, "d.c", MakeSlice({Entry(1, 1, 1)}, nullptr, num++)).ok());
    syncs.ClearRecords();
    ClearNotices();
    syncs.AddFault(Fault::Closed("sync/v2/slice", c.closed));
    scrivel::Error err = m->PushSyncSlice(sync, "d.c", MakeSlice({Entry(1, 2, 2)}, nullptr, num));
    syncs.ClearFaults();
    EXPECT_EQ(syncs.Requests().size(), c.attempts);
    std::vector<std::string> want;
    for (size_t i = 1; i <= (c.stored ? c.attempts - 1 : c.attempts); ++i)
      want.push_back("Failed pushing a sync slice. Retry #" + std::to_string(i) + "\n");
    EXPECT_EQ(Notices(), want);
    if (c.stored) {
      EXPECT_TRUE(err.ok()) << err.Text();
      auto slices = syncs.Slices();
      ASSERT_EQ(slices.size(), 1u);
      EXPECT_FALSE(slices[0].Rejected) << slices[0].RejectReason;
      ++num;
    } else {
      EXPECT_TRUE(err.Text().starts_with("Error pushing request. Last Err: PUT http://")) << err.Text();
      EXPECT_TRUE(syncs.Slices().empty());
    }
  }
  syncs.Stop();
}

// A POST whose kept connection dies before any reply is not sent again:
// the call fails and the server has seen it once (a sync registration sent
// twice leaves an orphan sync on the server).
TEST_F(RetryTest, APostWhoseConnectionDiesIsSentOnce) {
  auto log = std::make_shared<scrivel::Log>(scrivel::Log{"agent", scrivel::Level::Info, "f.cc", 1, {}, "m", {}});
  const slice::OplogID start{(int64_t(100) << 32) | 5, 7};
  struct Case {
    std::string path;
    std::function<scrivel::Error()> call;
    std::string error;  // how the error begins
  } cases[] = {
      {"sync/v2/start", [&] { return ErrOf(client->PostSync("rs-1", start, {})); },
       "Failure posting new sync. Err: POST http://"},
      {"agentlog/v2/log", [&] { return client->Append(log); }, "POST http://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.ClearRecords();
    scrivel::Error first = c.call();  // its connection is kept
    ASSERT_TRUE(first.ok()) << first.Text();
    server.AddFault(Fault::Closed(c.path, 1));
    scrivel::Error err = c.call();
    server.ClearFaults();
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
    EXPECT_EQ(server.Requests().size(), 2u);
  }
  EXPECT_EQ(server.Syncs().size(), 1u);
  EXPECT_EQ(server.Logs().size(), 1u);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(RetryTest, ManyThreadsShareOneClient) {
  constexpr int kThreads = 16, kEach = 30;
  // Under TSan beside a build, a reply has taken over the fixture's 5 s;
  // nothing here is about time-outs.
  HttpClient patient(TransportOptions{.ConnectTimeout = 30s, .HeaderTimeout = 30s});
  auto shared = Make(kKey, server.Address(), "false", &patient);
  ASSERT_NE(shared, nullptr);
  std::atomic<int> failures{0};
  // Each thread's last failure, in its own slot (read after the joins).
  std::vector<std::string> errors(kThreads);
  auto burst = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          scrivel::Error err;
          if (i % 2) {
            err = shared->PushOplogSlice("rs-" + std::to_string(t), MakeSlice({Entry(t + 1, i + 1, i)}, Entry(t + 1, i, 0)));
          } else {
            err = shared->Append(std::make_shared<scrivel::Log>(
                scrivel::Log{"agent.t" + std::to_string(t), scrivel::Level::Info, "f.cc", i, {}, "record %v", {i}}));
          }
          if (!err.ok()) {
            failures++;
            errors[size_t(t)] = err.Text();
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  burst();
  std::set<int> first;
  for (const auto& r : server.Requests()) first.insert(r.RemotePort);
  server.ClearRecords();
  burst();
  std::set<int> again;
  for (const auto& r : server.Requests()) {
    if (first.count(r.RemotePort)) again.insert(r.RemotePort);
  }
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(errors);
  EXPECT_EQ(server.Requests().size(), size_t(kThreads * kEach));
  EXPECT_EQ(server.Logs().size(), size_t(kThreads * kEach / 2));
  // At most five idle connections survive a burst for the next one.
  EXPECT_LE(again.size(), 5u);
  EXPECT_GE(again.size(), 1u);
  for (int t = 0; t < kThreads; ++t) {
    auto last = server.LastOplog("rs-" + std::to_string(t));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->T, uint32_t(t + 1));
  }
  EXPECT_TRUE(Notices().empty()) << ::testing::PrintToString(Notices());
}

}  // namespace
}  // namespace mothership
