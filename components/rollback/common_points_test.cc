// The common-point test against the Vexno test server.
#include "components/rollback/common_points.h"

#include <gtest/gtest.h>

#include <thread>

#include "scrivel/mutex.h"
#include "tests/support/log_capture.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;

// Keeps each report as one line of text in call order, so a test compares the whole sequence with
// an expected vector and an unwanted or repeated report shows as an extra element.
class FakeMothership : public rollback::RBMothership {
 public:
  scrivel::Error CommonPointFound(const std::string& rs, const slice::OplogID& id) override {
    scrivel::MutexLock l(mu_);
    calls_.push_back("found " + rs + " " + id.String());
    // The call is recorded before the preset error is returned, so a report that fails still
    // appears in Calls().
    return fail_;
  }
  scrivel::Error ResyncRequired(const std::string& rs) override {
    scrivel::MutexLock l(mu_);
    calls_.push_back("resync " + rs);
    return fail_;
  }
  scrivel::Error UnknownOplogID(const std::string& rs) override {
    scrivel::MutexLock l(mu_);
    calls_.push_back("unknown " + rs);
    return fail_;
  }
  std::vector<std::string> Calls() EXCLUDES(mu_) {
    // The result is copied while the lock is held; the caller may then compare it without holding
    // mu_.
    scrivel::MutexLock l(mu_);
    return calls_;
  }
  void ClearCalls() EXCLUDES(mu_) {
    scrivel::MutexLock l(mu_);
    calls_.clear();
  }
  void SetFail(scrivel::Error err) EXCLUDES(mu_) {
    scrivel::MutexLock l(mu_);
    fail_ = std::move(err);
  }

 private:
  scrivel::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  // Returned by all three reports until SetFail replaces it. The default value counts as success.
  scrivel::Error fail_ GUARDED_BY(mu_);
};

using Capture = testsupport::LogCapture;

// Turns what AppendOplogEntry returns into a position: the packed timestamp becomes TS, the second
// number the hash.
slice::OplogID Pos(const std::pair<vexno_test::Timestamp, int64_t>& p) {
  return slice::OplogID{static_cast<int64_t>(p.first.Value()), p.second};
}

// Gives each test a fresh one-member server holding three oplog entries, whose positions are kept
// in a, b and c.
class CommonPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexno_test::Options opts;
    opts.members = 1;
    auto s = vexno_test::Server::Start(opts);
    // A fatal failure here leaves SetUp before the server is dereferenced, and gtest then skips
    // the test body.
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    // The three hashes are multiples of 1 << 20, so their low 14 bits are zero. Adding up to 16383
    // therefore leaves Hash >> 14 unchanged, while adding 16384 changes it; the cases below depend
    // on that.
    a = Pos(server->AppendOplogEntry(std::nullopt, int64_t{1} << 20));
    b = Pos(server->AppendOplogEntry(std::nullopt, int64_t{2} << 20));
    c = Pos(server->AppendOplogEntry(std::nullopt, int64_t{3} << 20));
  }

  // Port 0 stands for the running server's own port. A caller that has already destroyed the
  // server must pass a port, because server is dereferenced otherwise.
  conf::ReplicablePtr Source(std::vector<slice::OplogID> points, uint16_t port = 0,
                             std::chrono::milliseconds dialTimeout = testsupport::kDialTimeout) {
    auto rs = std::make_shared<conf::ReplicaSet>();
    rs->Id = "rs0";
    rs->Members.push_back(conf::Host{"127.0.0.1", port ? port : server->Port(0), true});
    rs->DialTimeout = dialTimeout;
    auto st = std::make_shared<conf::State>();
    st->TestCommonPoints = true;
    std::vector<slice::OplogIDPtr> ptrs;
    for (const auto& p : points) ptrs.push_back(std::make_shared<slice::OplogID>(p));
    st->CommonPoints = ptrs;
    rs->state = st;
    return rs;
  }

  // Runs one test to its end; returns its error.
  scrivel::Error RunTest(std::vector<slice::OplogID> points, std::function<void()> beforeRun = {}) {
    auto test = rollback::CommonPoints::NewCommonPoints(Source(points), ms, capture);
    EXPECT_TRUE(test.has_value());
    // EXPECT_TRUE does not stop the function, so this return keeps a failed construction from
    // being dereferenced below.
    if (!test) return test.error();
    EXPECT_TRUE((*test)->IsAlive());
    // Counting starts after the constructor, so the find counts that tests read afterwards cover
    // Run alone. A failure planted by beforeRun likewise cannot be used up by commands the
    // constructor sends.
    server->ResetObservations();
    if (beforeRun) beforeRun();
    scrivel::Error err = (*test)->Run();
    EXPECT_FALSE((*test)->IsAlive());
    // Run closed the session: its connections go although the task lives.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The server may notice closed connections a little later, hence the polling. The deadline
    // turns a leaked connection into a failed expectation instead of a hang.
    while (server->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->OpenConnections(), 0);
    return err;
  }

  std::unique_ptr<vexno_test::Server> server;
  std::shared_ptr<FakeMothership> ms = std::make_shared<FakeMothership>();
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  slice::OplogID a, b, c;
};

TEST_F(CommonPointsTest, ReportsTheFirstCandidateThatExists) {
  auto withHash = [](slice::OplogID p, int64_t h) {
    p.Hash = h;
    return p;
  };
  // The seconds sit in the high 32 bits of TS, so 10 << 32 moves a position by ten seconds and
  // leaves its increment alone.
  slice::OplogID older{a.TS - (int64_t{10} << 32), 0};
  slice::OplogID newer{c.TS + (int64_t{10} << 32), 0};
  struct Case {
    std::string name;
    std::vector<slice::OplogID> points;
    std::string report;
    int64_t queries;  // candidate queries sent
  };
  // In the second case a's hash goes from 64 to 65 after the shift by 14, so its timestamp exists
  // but the entry does not match; b then matches and c is never asked, giving 2 queries. In the
  // third, c's hash stays 192 after the shift, and the report carries the candidate's own hash,
  // not the stored one.
  const Case cases[] = {
      {"empty list", {}, "resync rs0", 0},
      {"only the second exists", {withHash(a, a.Hash + (1 << 14)), b, c}, "found rs0 " + b.String(), 2},
      {"low 14 bits of the hash differ", {withHash(c, c.Hash + 16383)}, "found rs0 " + withHash(c, c.Hash + 16383).String(), 1},
      {"older than every entry", {older}, "resync rs0", 1},
      {"newer than every entry", {newer}, "resync rs0", 1},
      {"none exists", {older, withHash(b, b.Hash ^ (int64_t{1} << 40)), newer}, "resync rs0", 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ms->ClearCalls();
    EXPECT_TRUE(RunTest(tc.points).ok());
    EXPECT_EQ(ms->Calls(), std::vector<std::string>{tc.report});
    EXPECT_EQ(server->CommandCount("find"), tc.queries);
  }
  // The capture is not cleared between cases, so the front line belongs to the first one.
  EXPECT_EQ(capture->Lines().front().rfind("info Starting a common points test. RsId: rs0 Test Points: [", 0), 0u);
  // Every candidate query is flagged for oplog replay.
  int finds = 0;
  // RunTest resets the observations each time, so only the last case is left here: its three
  // candidates give 3 finds, not the 8 of all cases together.
  for (const auto& cmd : server->RecentCommands()) {
    if (cmd.name != "find") continue;
    ++finds;
    auto d = vexno::Document::FromBytes({reinterpret_cast<const uint8_t*>(cmd.body.data()), cmd.body.size()});
    ASSERT_TRUE(d.has_value());
    auto replay = d->Get("oplogReplay");
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->type(), vexno::Value::Type::Bool);
    EXPECT_TRUE(replay->AsBool());
  }
  EXPECT_EQ(finds, 3);
}

TEST_F(CommonPointsTest, Failures) {
  // A candidate query fails, the first or a later one: warn, no report,
  // later candidates not tried.
  const slice::OplogID absent{a.TS, a.Hash ^ (int64_t{1} << 40)};
  for (int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    ms->ClearCalls();
    vexno_test::FailSpec fail;
    fail.command = "find";
    fail.code = 96;
    fail.errmsg = "operation failed on purpose";
    // The number of finds that succeed first: with 1, the query for absent is answered and the one
    // for b fails, which makes two finds in all.
    fail.after = failing;
    scrivel::Error err = RunTest({absent, b, c}, [&] { server->FailNext(fail); });
    EXPECT_FALSE(err.ok());
    EXPECT_TRUE(ms->Calls().empty());
    EXPECT_EQ(server->CommandCount("find"), failing + 1);
    ASSERT_FALSE(capture->Lines().empty());
    EXPECT_EQ(capture->Lines().back().rfind("warn Error testing for oplog ID existence.\nError querying the oplog. Err: ", 0),
              0u)
        << capture->Lines().back();
    EXPECT_NE(capture->Lines().back().find("operation failed on purpose"), std::string::npos);
  }
  // The reports fail.
  ms->SetFail(scrivel::Error::Plain("no reply"));
  capture->Clear();
  // An existing candidate leads to the found report and the empty list below to the resync report,
  // so both failing paths are taken.
  EXPECT_FALSE(RunTest({b}).ok());
  EXPECT_EQ(capture->Lines().back(),
            "warn Failed to communicate a successfully found common point: " + b.String() + " Err: no reply");
  EXPECT_FALSE(RunTest({}).ok());
  EXPECT_EQ(capture->Lines().back(), "warn Failed to communicate a resync required. Err: no reply");
  // The oplog cannot be found: error record, no report.
  ms->SetFail(scrivel::Error());
  ms->ClearCalls();
  ASSERT_TRUE(server->DropCollection("local", "oplog.rs"));
  EXPECT_FALSE(RunTest({b}).ok());
  EXPECT_TRUE(ms->Calls().empty());
  EXPECT_EQ(capture->Lines().back().rfind("error Cannot find oplog collection.\n`local.oplog.rs` does not seem to exist.", 0),
            0u)
      << capture->Lines().back();
}

TEST_F(CommonPointsTest, DialFailureFailsTheConstructor) {
  // The port must be read while the server exists; after the reset it names an address where this
  // server no longer listens.
  uint16_t port = server->Port(0);
  server.reset();
  auto test = rollback::CommonPoints::NewCommonPoints(Source({a}, port, 500ms), ms, capture);
  ASSERT_FALSE(test.has_value());
  EXPECT_EQ(test.error().Message().rfind("Error dialing to vexno. Err Error dialing to replica set. RsId: rs0 Hosts: [127.0.0.1:", 0),
            0u)
      << test.error().Text();
  // A failed dial is told through the returned error alone; not even the start line is logged.
  EXPECT_TRUE(capture->Lines().empty());
}

TEST_F(CommonPointsTest, KillDoesNotShortenATest) {
  auto test = rollback::CommonPoints::NewCommonPoints(Source({b}), ms, capture);
  ASSERT_TRUE(test.has_value());
  // The start line is already there before Run, so the constructor writes it.
  EXPECT_EQ(capture->Lines(), std::vector<std::string>{"info Starting a common points test. RsId: rs0 Test Points: [" +
                                                       b.String() + "]"});
  (*test)->Kill();
  EXPECT_FALSE((*test)->IsAlive());
  // Kill has only changed what IsAlive answers: Run still queries and reports b.
  EXPECT_TRUE((*test)->Run().ok());
  EXPECT_EQ(ms->Calls(), std::vector<std::string>{"found rs0 " + b.String()});
}

}  // namespace
