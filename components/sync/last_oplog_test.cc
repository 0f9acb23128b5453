// Reading the newest oplog position, against the Vexno test server.
#include "components/sync/last_oplog.h"

#include <gtest/gtest.h>

#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;

// Gives each test its own one-member server, a replica set source pointing at it, and an open
// session dialed through that source, the way NewSync dials.
class LastOplogTest : public ::testing::Test {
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
    rs->state = std::make_shared<conf::State>();
    source = rs;
    auto session = source->DialSyncEligible();
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    this->session = *session;
  }
  // GoogleTest calls this even after a fatal failure in SetUp; the session may then still be the
  // default-constructed one.
  void TearDown() override { session.Close(); }

  // Declared first, so destroyed last: the session and the source go before the server they talk
  // to.
  std::unique_ptr<vexno_test::Server> server;
  std::shared_ptr<conf::ReplicaSet> source;
  vexno::Session session;
};

TEST_F(LastOplogTest, ReturnsTheNewestEntryAndLeavesTheCallersSessionOpen) {
  server->AppendOplogEntry(vexno_test::Timestamp{5, 1}, 11);
  server->AppendOplogEntry(vexno_test::Timestamp{7, 3}, -42);
  auto last = initsync::GetLastOplogTimestamp(session, *source);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  // The seconds go in the upper 32 bits and the increment in the lower: 7 * 2^32 + 3 =
  // 30064771075. The negative second part shows that the sign survives.
  EXPECT_EQ(**last, (slice::OplogID{(int64_t{7} << 32) | 3, -42}));

  // The copy was closed, not the caller's session: it still reads.
  server->AppendOplogEntry(vexno_test::Timestamp{9, 1}, 5);
  auto again = initsync::GetLastOplogTimestamp(session, *source);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Time() gives the upper half back: the entry stamped {9, 1} reads as 9.
  EXPECT_EQ((*again)->Time(), 9);
}

TEST_F(LastOplogTest, UnreadablePositionsFailInTheFindOneForm) {
  struct Case {
    const char* name;
    const char* entry;  // empty: the oplog stays empty
    const char* cause;
  };
  // The bare 7 is refused although its value would fit 64 bits: the check is on the stored type,
  // not on the value.
  const Case cases[] = {
      {"empty oplog", "", "not found"},
      {"ts of another type", R"({"ts": 5, "h": {"$numberLong": "1"}})", "Expected a BSON timestamp under `ts`."},
      {"h as int32", R"({"ts": {"$timestamp": {"t": 3, "i": 1}}, "h": 7})", "Expected a 64-bit integer under `h`."},
      {"h as double", R"({"ts": {"$timestamp": {"t": 3, "i": 1}}, "h": 7.5})", "Expected a 64-bit integer under `h`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old session is closed first, because SetUp then replaces the server and so destroys the
    // one before it.
    TearDown();
    SetUp();  // a fresh server: an empty oplog
    if (*c.entry) {
      auto doc = vexno_test::FromJson(c.entry);
      ASSERT_TRUE(doc.has_value()) << doc.error();
      server->AppendOplog(*doc);
    }
    auto oplog = source->Oplog(session);
    ASSERT_TRUE(oplog.has_value()) << oplog.error().Text();
    auto last = initsync::OplogTime(*oplog);
    ASSERT_FALSE(last.has_value());
    const std::string prefix = "FindOne failed. Live Servers: [" + server->Address(0) + "] Err: ";
    EXPECT_TRUE(last.error().IsStack());
    EXPECT_EQ(last.error().Message().substr(0, prefix.size()), prefix) << last.error().Message();
    EXPECT_NE(last.error().Message().find(c.cause), std::string::npos) << last.error().Message();
  }
}

// A source whose oplog cannot be found: its error passes unchanged.
class MissingOplog final : public conf::Oplogger {
 public:
  conf::Result<vexno::Collection> Oplog(const vexno::Session&) const override {
    return std::unexpected(scrivel::PlainError("no oplog here"));
  }
};

// The session is live, so the lookup alone fails. The whole text is compared, so a wrapper around
// the error would show.
TEST_F(LastOplogTest, OplogLookupErrorPassesUnchanged) {
  auto last = initsync::GetLastOplogTimestamp(session, MissingOplog());
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Text(), "no oplog here");
}

}  // namespace
