// The oplog tail's query and the texts of its rarer endings: a source that
// cannot be dialed, a cursor that the server ends, a token tick that cannot
// find the oplog.
#include <gtest/gtest.h>

#include <thread>

#include "components/oplog/tail.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;

class NoReports final : public oplog::OTMothership {
 public:
  scrivel::Error ResyncRequired(const std::string&) override { return scrivel::Error(); }
  scrivel::Error UnknownOplogID(const std::string&) override { return scrivel::Error(); }
};

conf::ReplicablePtr Source(uint16_t port, std::chrono::milliseconds dialTimeout) {
  auto rs = std::make_shared<conf::ReplicaSet>();
  rs->Id = "rs0";
  rs->Members.push_back(conf::Host{"127.0.0.1", port, true});
  rs->DialTimeout = dialTimeout;
  auto st = std::make_shared<conf::State>();
  st->RunOplog = true;
  rs->state = st;
  return rs;
}

class TailTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexno_test::Options opts;
    opts.members = 1;
    auto s = vexno_test::Server::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    options.maxPeriod = 150ms;
    options.readWait = 100ms;
  }

  // Starts a tail after a fresh entry, on a thread of its own, and waits
  // until its cursor waits for more.
  void Start() {
    auto start = server->AppendOplogEntry();
    auto t = oplog::Tail::NewTail(Source(server->Port(0), 5s), std::make_shared<NoReports>(), capture, options);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    tail = *t;
    const int64_t getMores = server->CommandCount("getMore");
    thread = std::thread([this, from = slice::OplogID{static_cast<int64_t>(start.first.Value()), start.second}] {
      result = tail->TailOplog(from, [](const slice::SlicePtr&) { return scrivel::Error(); });
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server->CommandCount("getMore") == getMores && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(server->CommandCount("getMore"), getMores);
  }

  void TearDown() override {
    if (tail) tail->Kill();
    if (thread.joinable()) thread.join();
  }

  std::unique_ptr<vexno_test::Server> server;
  std::shared_ptr<testsupport::LogCapture> capture = std::make_shared<testsupport::LogCapture>();
  oplog::TailOptions options;
  std::shared_ptr<oplog::Tail> tail;
  std::thread thread;
  std::pair<slice::OplogID, scrivel::Error> result;
};

TEST_F(TailTextsTest, ASourceThatCannotBeDialed) {
  auto t = oplog::Tail::NewTail(Source(testsupport::ClosedPort(), 300ms), std::make_shared<NoReports>(), capture,
                                options);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().IsStack());
  EXPECT_TRUE(t.error().Text().starts_with("Error dialing to vexno. Err: Error dialing to replica set. RsId: rs0"))
      << t.error().Text();
  EXPECT_TRUE(capture->Lines().empty());
}

// The query reads the oplog from the start position on: tailable, waiting
// for data, and flagged for oplog replay.
TEST_F(TailTextsTest, QueryFlags) {
  Start();
  std::optional<vexno::Document> find;
  for (const auto& c : server->RecentCommands())
    if (c.name == "find") {
      auto d = vexno::Document::FromBytes({reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size()});
      ASSERT_TRUE(d.has_value());
      find = *d;
    }
  ASSERT_TRUE(find.has_value());
  EXPECT_EQ(find->Get("find")->AsString(), "oplog.rs");
  for (const char* flag : {"tailable", "awaitData", "oplogReplay"}) {
    SCOPED_TRACE(flag);
    auto v = find->Get(flag);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type(), vexno::Value::Type::Bool);
    EXPECT_TRUE(v->AsBool());
  }
  ASSERT_TRUE(find->Get("filter"));
  EXPECT_TRUE(find->Get("filter")->AsDocument().Get("ts"));
}

// A cursor that the server ends without an error ends the tail with a warning.
TEST_F(TailTextsTest, ACursorEndedByTheServer) {
  Start();
  vexno_test::FailSpec end;
  end.command = "getMore";
  end.mode = vexno_test::FailMode::kEndCursor;
  server->FailNext(end);
  ASSERT_TRUE(capture->WaitFor("warn Tail cursor has gone invalid?", 10s));
  thread.join();
  EXPECT_TRUE(result.second.ok()) << result.second.Text();
  EXPECT_FALSE(tail->IsAlive());
  EXPECT_FALSE(capture->Has("Tail error."));
}

// A token tick that cannot find the oplog logs it and leaves the cursor be.
TEST_F(TailTextsTest, ATokenTickWithoutTheOplog) {
  options.tokenPeriod = 100ms;
  Start();
  vexno_test::FailSpec fail;
  fail.command = "count";
  fail.ns = "local.system.namespaces";
  fail.code = 13;
  fail.errmsg = "not authorized on local";
  fail.times = -1;
  server->FailNext(fail);
  ASSERT_TRUE(capture->WaitFor("error Cannot find oplog collection for periodic oplog token.  Err: ", 10s));
  EXPECT_TRUE(capture->Has("not authorized on local"));
  EXPECT_TRUE(tail->IsAlive());
}

}  // namespace
