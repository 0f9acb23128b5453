// The oplog tail against the Vexno test server, through the real driver.
#include "components/oplog/tail.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;

// Records what the tail reports to the backup server.
class FakeMothership : public oplog::OTMothership {
 public:
  scrivel::Error ResyncRequired(const std::string& rs) override {
    std::lock_guard l(mu);
    calls.push_back("resync " + rs);
    return scrivel::Error();
  }
  scrivel::Error UnknownOplogID(const std::string& rs) override {
    std::lock_guard l(mu);
    calls.push_back("unknown " + rs);
    return failUnknown ? scrivel::Error::Plain("server unreachable") : scrivel::Error();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool failUnknown = false;
};

using Capture = testsupport::LogCapture;

// Collects the slices a tail's slicer produces.
struct Sink {
  scrivel::Error Consume(const slice::SlicePtr& s) {
    std::lock_guard l(mu);
    slices.push_back(s);
    return fail ? scrivel::Error::Plain("upload failed") : scrivel::Error();
  }
  size_t Entries() {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& s : slices) n += s->NumDocs;
    return n;
  }
  std::mutex mu;
  std::vector<slice::SlicePtr> slices;
  bool fail = false;
};

slice::OplogID Pos(const std::pair<vexno_test::Timestamp, int64_t>& p) {
  return slice::OplogID{static_cast<int64_t>(p.first.Value()), p.second};
}

// Polls `cond` every 5 ms for up to 20 s (for what the tail's threads reach).
template <class F>
void WaitUntil(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 20s; !cond() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
}

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexno_test::Options opts;
    opts.members = 1;
    auto s = vexno_test::Server::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    auto rs = std::make_shared<conf::ReplicaSet>();
    rs->Id = "rs0";
    rs->Members.push_back(conf::Host{"127.0.0.1", server->Port(0), true});
    rs->DialTimeout = testsupport::kDialTimeout;
    auto st = std::make_shared<conf::State>();
    st->RunOplog = true;
    rs->state = st;
    source = rs;
    options.maxPeriod = 150ms;
    options.readWait = 100ms;
  }

  std::shared_ptr<oplog::Tail> NewTail() {
    auto t = oplog::Tail::NewTail(source, ms, capture, options);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? *t : nullptr;
  }

  // Runs TailOplog on its own thread, as the supervisor does.
  std::thread Run(const std::shared_ptr<oplog::Tail>& tail, slice::OplogID start) {
    return std::thread([tail, start, this] {
      result = tail->TailOplog(start, [this](const slice::SlicePtr& s) { return sink.Consume(s); });
    });
  }

  std::unique_ptr<vexno_test::Server> server;
  conf::ReplicablePtr source;
  std::shared_ptr<FakeMothership> ms = std::make_shared<FakeMothership>();
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  oplog::TailOptions options;
  Sink sink;
  std::pair<slice::OplogID, scrivel::Error> result;
};

TEST_F(TailTest, DeliversEveryEntryAfterTheStartInOrder) {
  for (int i = 0; i < 5; ++i) server->AppendOplogEntry();
  auto start = server->AppendOplogEntry();
  auto tail = NewTail();
  ASSERT_TRUE(tail);
  EXPECT_TRUE(capture->Has("New tail. RsId: rs0"));
  std::thread t = Run(tail, Pos(start));
  std::vector<std::pair<vexno_test::Timestamp, int64_t>> written;
  for (int i = 0; i < 2000; ++i) written.push_back(server->AppendOplogEntry());
  WaitUntil([&] { return sink.Entries() >= written.size(); });
  EXPECT_EQ(tail->KillAndWait().ok(), true);
  t.join();
  EXPECT_TRUE(capture->Has("Tail is shutting down."));

  // Every entry after the start, in order, none twice, the start excluded;
  // slice bounds chain: each slice's FirstDoc is the previous slice's last
  // entry (none before the first slice with entries).
  std::vector<slice::OplogID> got;
  std::optional<vexno::Document> prevLast;
  for (const auto& s : sink.slices) {
    if (prevLast) {
      ASSERT_TRUE(s->FirstDoc.has_value());
      EXPECT_EQ(slice::GetOplogID(*s->FirstDoc), slice::GetOplogID(*prevLast));
    } else {
      EXPECT_FALSE(s->FirstDoc.has_value());
    }
    if (s->NumDocs > 0) prevLast = s->LastDoc;
  }
  ASSERT_EQ(sink.Entries(), written.size());
  for (const auto& s : sink.slices) {
    std::string raw;
    ASSERT_TRUE(snappy::Uncompress(s->Bytes.data(), s->Bytes.size(), &raw));
    ASSERT_EQ(static_cast<int64_t>(raw.size()), s->UnzippedSize);
    for (size_t off = 0; off < raw.size();) {
      uint32_t len;
      std::memcpy(&len, raw.data() + off, 4);
      auto d = vexno::Document::FromBytes({reinterpret_cast<const uint8_t*>(raw.data() + off), len});
      ASSERT_TRUE(d.has_value());
      got.push_back(slice::GetOplogID(*d));
      off += len;
    }
  }
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], Pos(written[i])) << i;
  EXPECT_EQ(result.first, Pos(written.back()));
  EXPECT_TRUE(result.second.ok());
  EXPECT_TRUE(ms->Calls().empty());
}

TEST_F(TailTest, FollowingASteadySourceIsPacedABacklogIsNot) {
  // Following: 400 entries written one by one over about a second. Unpaced,
  // nearly every entry is a round trip of its own.
  options.followPace = 20ms;
  auto start = server->AppendOplogEntry();
  auto tail = NewTail();
  ASSERT_TRUE(tail);
  std::thread t = Run(tail, Pos(start));
  WaitUntil([&] { return server->CommandCount("getMore") > 0; });
  server->ResetObservations();
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {
    server->AppendOplogEntry();
    std::this_thread::sleep_for(2500us);
  }
  WaitUntil([&] { return sink.Entries() >= 400; });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const int64_t getMores = server->CommandCount("getMore");
  EXPECT_EQ(sink.Entries(), 400u);
  // One batch per pace while entries come, plus the idle reads (one per
  // 100 ms wait) once they stop; twice that as slack.
  EXPECT_LE(getMores, int64_t(2 * secs * (1000.0 / 20 + 1000.0 / 100)) + 10) << "over " << secs << " s";
  tail->Kill();
  t.join();

  // A backlog (batches of followBatch entries or more) is read without a
  // pause even when the pace is an hour; once the tail has caught up, a
  // small batch makes the next one wait, and a stop ends that wait.
  options.followPace = 1h;
  options.followBatch = 50;
  sink.slices.clear();
  auto from = server->AppendOplogEntry();
  server->GenerateOplog(20000);
  auto backlog = NewTail();
  ASSERT_TRUE(backlog);
  std::thread b = Run(backlog, Pos(from));
  WaitUntil([&] { return sink.Entries() >= 20000; });
  ASSERT_EQ(sink.Entries(), 20000u);
  auto single = server->AppendOplogEntry();  // a batch of one after a large one: no pause
  WaitUntil([&] { return sink.Entries() >= 20001; });
  ASSERT_EQ(sink.Entries(), 20001u);
  server->AppendOplogEntry();  // after a batch of one: waits out the pace
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink.Entries(), 20001u);
  auto stopped = std::chrono::steady_clock::now();
  backlog->Kill();
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  // The entry read during the pause was not handed on.
  EXPECT_EQ(result.first, Pos(single));
  EXPECT_TRUE(result.second.ok());
}

TEST_F(TailTest, StartCheck) {
  struct Case {
    std::string name;
    // Builds the start position from the oplog's entries.
    std::function<slice::OplogID(vexno_test::Server&)> start;
    bool passes;
  };
  const Case cases[] = {
      {"exact entry", [](vexno_test::Server& s) { return Pos(s.AppendOplogEntry(std::nullopt, 0x123456789)); }, true},
      {"hash differs in its low 14 bits",
       [](vexno_test::Server& s) {
         auto p = s.AppendOplogEntry(std::nullopt, int64_t{0x40000});
         return slice::OplogID{static_cast<int64_t>(p.first.Value()), int64_t{0x40000} + 16383};
       },
       true},
      {"hash differs above them",
       [](vexno_test::Server& s) {
         auto p = s.AppendOplogEntry(std::nullopt, int64_t{0x40000});
         return slice::OplogID{static_cast<int64_t>(p.first.Value()), int64_t{0x40000} + 16384};
       },
       false},
      {"entry has left the oplog",
       [](vexno_test::Server& s) {
         auto p = s.AppendOplogEntry();
         s.AppendOplogEntry();
         s.TruncateOplog(1);
         return Pos(p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    slice::OplogID start = c.start(*server);
    auto tail = NewTail();
    ASSERT_TRUE(tail);
    std::thread t = Run(tail, start);
    if (c.passes) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(tail->IsAlive());
      EXPECT_TRUE(tail->KillAndWait().ok());
      t.join();
      EXPECT_TRUE(ms->Calls().empty());
    } else {
      t.join();
      EXPECT_FALSE(tail->IsAlive());
      EXPECT_TRUE(capture->Has("warn Bad match. Expected: " + start.String()));
      EXPECT_EQ(ms->Calls(), std::vector<std::string>{"unknown rs0"});
      // The terminal error waits in `exited`.
      scrivel::Error err = tail->KillAndWait();
      EXPECT_NE(err.Detail<oplog::RollbackError>(), nullptr);
      const auto* rb = result.second.Detail<oplog::RollbackError>();
      ASSERT_NE(rb, nullptr) << result.second.Text();
      EXPECT_EQ(rb->Expected, start);
      EXPECT_EQ(result.second.Message().rfind("Oplog didn't match. Expected: " + start.String() + " Received: ", 0), 0u);
      EXPECT_NE(result.second.Stacktrace().front().find("oplog/tail.cc"), std::string::npos);
      EXPECT_EQ(sink.Entries(), 0u);
    }
    ms->calls.clear();
    capture->Clear();
    sink.slices.clear();
  }
}

TEST_F(TailTest, StartNewerThanEveryEntryReportsZeroPosition) {
  auto last = server->AppendOplogEntry();
  slice::OplogID start{static_cast<int64_t>(last.first.Value()) + (int64_t{5} << 32), last.second};
  ms->failUnknown = true;
  auto tail = NewTail();
  ASSERT_TRUE(tail);
  std::thread t = Run(tail, start);
  t.join();
  const auto* rb = result.second.Detail<oplog::RollbackError>();
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->Received, slice::OplogID{});
  EXPECT_NE(result.second.Text().find("Received: {ts: 0:0 h: 0}"), std::string::npos);
  EXPECT_TRUE(capture->Has("warn Failed to successfully communicate a rollback happened.\nserver unreachable"));
}

TEST_F(TailTest, IdleSlicesNameTheStartPosition) {
  auto start = server->AppendOplogEntry();
  auto tail = NewTail();
  ASSERT_TRUE(tail);
  std::thread t = Run(tail, Pos(start));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard l(sink.mu);
      if (sink.slices.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  tail->Kill();
  t.join();
  ASSERT_GE(sink.slices.size(), 3u);
  for (const auto& s : sink.slices) {
    EXPECT_EQ(s->NumDocs, 0);
    EXPECT_FALSE(s->FirstDoc.has_value());  // the consumer fills in the start position
    EXPECT_EQ(s->Bytes, std::string(1, '\0'));
  }
}

TEST_F(TailTest, FailedUploadEndsTheTailAtItsNextEntry) {
  auto start = server->AppendOplogEntry();
  sink.fail = true;
  auto tail = NewTail();
  ASSERT_TRUE(tail);
  std::thread t = Run(tail, Pos(start));
  // The first (idle) slice fails; the tail stays alive until it has an
  // entry to hand on.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard l(sink.mu);
      if (!sink.slices.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tail->IsAlive());
  server->AppendOplogEntry();
  t.join();
  EXPECT_FALSE(tail->IsAlive());
  EXPECT_TRUE(capture->Has("error Failed to enqueue an oplog."));
  EXPECT_EQ(result.second.Text(), "Failed to enqueue an oplog.");
  EXPECT_EQ(result.first, Pos(start));
}

// Waits until the test server sees no client connection open.
bool ConnectionsClosed(vexno_test::Server& server) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return server.OpenConnections() == 0;
}

// No oplog: an error record and no cursor, no report; the clean-up still
// runs, and the session is closed when TailOplog returns, while the tail
// object itself lives on.
TEST_F(TailTest, MissingOplogEndsTheTailBeforeAnyCursor) {
  auto start = server->AppendOplogEntry();
  ASSERT_TRUE(server->DropCollection("local", "oplog.rs"));
  auto tail = NewTail();
  ASSERT_TRUE(tail);
  server->ResetObservations();
  std::thread t = Run(tail, Pos(start));
  t.join();
  EXPECT_FALSE(tail->IsAlive());
  EXPECT_EQ(server->CommandCount("find"), 0);
  EXPECT_TRUE(ms->Calls().empty());
  ASSERT_FALSE(capture->Lines().empty());
  EXPECT_EQ(capture->Lines().back().rfind("error Cannot find oplog collection.\n`local.oplog.rs` does not seem to exist.", 0),
            0u)
      << capture->Lines().back();
  EXPECT_EQ(result.first, slice::OplogID{});
  EXPECT_FALSE(result.second.ok());
  EXPECT_TRUE(tail->KillAndWait().ok());  // `exited` closed, nothing in it
  EXPECT_TRUE(ConnectionsClosed(*server));
}

TEST_F(TailTest, CursorErrorEndsTheTail) {
  auto start = server->AppendOplogEntry();
  auto tail = NewTail();
  ASSERT_TRUE(tail);
  std::thread t = Run(tail, Pos(start));
  std::this_thread::sleep_for(300ms);
  server->DropConnections();
  t.join();
  EXPECT_TRUE(capture->Has("error Tail error. Err: "));
  EXPECT_EQ(result.second.Text().rfind("Tail error. Err: ", 0), 0u);
  EXPECT_FALSE(tail->IsAlive());
}

TEST_F(TailTest, HourlyTokenEntries) {
  options.tokenPeriod = 100ms;
  auto start = server->AppendOplogEntry();
  auto tail = NewTail();
  ASSERT_TRUE(tail);
  std::thread t = Run(tail, Pos(start));
  auto tokens = [&] {
    int n = 0;
    for (const auto& e : server->ReadOplog()) {
      auto d = vexno::Document::FromBytes({reinterpret_cast<const uint8_t*>(e.data()), e.size()});
      if (d && d->Get("o") && d->Get("o")->type() == vexno::Value::Type::Document &&
          d->Get("o")->AsDocument().Get("backup_token"))
        ++n;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tokens() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(tokens(), 2);
  // A token has exactly ts (0), ns (""), op ("n"), o ({backup_token}), h.
  for (const auto& e : server->ReadOplog()) {
    auto d = vexno::Document::FromBytes({reinterpret_cast<const uint8_t*>(e.data()), e.size()});
    ASSERT_TRUE(d);
    auto o = d->Get("o");
    if (!o || o->type() != vexno::Value::Type::Document || !o->AsDocument().Get("backup_token")) continue;
    EXPECT_EQ(d->Keys(), (std::vector<std::string>{"ts", "ns", "op", "o", "h"}));
    EXPECT_EQ(d->Get("ts")->AsTimestamp().value, 0u);
    EXPECT_EQ(d->Get("ns")->AsString(), "");
    EXPECT_EQ(d->Get("op")->AsString(), "n");
    EXPECT_EQ(d->Get("h")->AsInt64(), o->AsDocument().Get("backup_token")->AsInt64());
    EXPECT_NEAR(static_cast<double>(d->Get("h")->AsInt64()), static_cast<double>(std::time(nullptr)), 60);
  }
  // A failed insert is logged and the next tick tries again.
  vexno_test::FailSpec fail;
  fail.command = "insert";
  fail.code = 10107;
  fail.errmsg = "norepl";
  fail.mode = vexno_test::FailMode::kWriteError;
  server->FailNext(fail);
  ASSERT_TRUE(capture->WaitFor("warn Error inserting periodic oplog token to `rs0`. Err: ", 10s));
  EXPECT_TRUE(capture->Has("norepl"));
  tail->Kill();
  t.join();
}

}  // namespace
