// Dialing backup sources and locating their oplogs, against the in-process
// test server through the real client library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "components/conf/conf.h"
#include "tests/support/vexno_server.h"
#include "vexno/test_helpers.h"
#include "tests/support/net.h"

namespace conf {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vexno::testing::Eventually;

// Long enough for a loaded machine; only unreachable dials wait it out.
constexpr std::chrono::milliseconds kTimeout = 5s;
// For dials that are expected to fail, so that waiting out the timeout costs little.
constexpr std::chrono::milliseconds kShortTimeout = 300ms;

// A loopback port that nothing listens on (bound, then released).
using testsupport::ClosedPort;

// Hosts are sync-eligible by default; a test that wants a member passed over has to say so.
Host HostOf(uint16_t port, bool eligible = true) { return Host{"127.0.0.1", port, eligible}; }

// The id is fixed to rs0, which the expected error texts below spell out. Auth is left unset, so a
// test that needs a login fills it in afterwards.
std::shared_ptr<ReplicaSet> Set(std::vector<Host> members, std::chrono::milliseconds timeout = kTimeout) {
  auto rs = std::make_shared<ReplicaSet>();
  rs->Id = "rs0";
  rs->Members = std::move(members);
  rs->state = std::make_shared<State>();
  rs->DialTimeout = timeout;
  return rs;
}

// Live servers may be listed in another order than the server's own addresses, so both sides are
// sorted before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// As a selector it matches every document, which makes Count a simple way to send one read and see
// which member serves it.
vexno::Document Empty() { return vexno::Document(); }

// Gives each test its own server with default options: a replica set of three members, numbered 0
// to 2. Tests observe routing by resetting the server's record, sending counts through a session
// and asking CountedOn who served them.
class ReplicaSetDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = vexno::testing::StartServer({});
    // A fatal failure here keeps the test body from running with a null server.
    ASSERT_NE(server_, nullptr);
  }
  Host Member(int i, bool eligible = true) const { return HostOf(server_->Port(i), eligible); }
  // Members that served `count` since the last reset.
  std::set<int> CountedOn() const {
    // A set, so repeated counts on one member collapse: three counts served by member 1 give {1},
    // while a stray one on member 2 would give {1, 2}.
    std::set<int> out;
    for (const auto& c : server_->RecentCommands())
      if (c.name == "count") out.insert(c.member);
    return out;
  }
  std::unique_ptr<vexno_test::Server> server_;
};

TEST_F(ReplicaSetDialTest, DialDiscoversTheSetFromOneSeed) {
  // The primary is moved away from the seed, member 1, so a session that merely stayed on its seed
  // would fail the check on who served the count.
  server_->SetPrimary(2);
  // Seeded with a secondary only: the rest of the set is discovered and
  // the session follows the primary.
  auto rs = Set({Member(1)});
  for (auto dial : {&ReplicaSet::Dial, &ReplicaSet::DialPrimary}) {
    auto s = ((*rs).*dial)();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(s->mode(), vexno::Mode::Strong);
    // Discovery may still be going on when the dial returns, so the live list is polled until it
    // holds the whole set.
    EXPECT_TRUE(Eventually([&] { return Sorted(s->LiveServers()) == Sorted(server_->Addresses()); }));
    // Drops what was recorded while dialing, leaving just the count below to be judged.
    server_->ResetObservations();
    ASSERT_TRUE(s->DB("test").C("c").Count(Empty()).has_value());
    EXPECT_EQ(CountedOn(), std::set<int>{2});
    s->Close();
  }
}

TEST_F(ReplicaSetDialTest, DialSyncEligibleUsesTheFirstEligibleMemberAlone) {
  // Member 0 is passed over as ineligible and member 1 is the first match. Member 2 is eligible
  // too, and must stay unused.
  auto rs = Set({Member(0, false), Member(1), Member(2)});
  auto s = rs->DialSyncEligible();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->mode(), vexno::Mode::Eventual);
  // No polling is needed: a direct session knows just the address it was given.
  EXPECT_EQ(s->LiveServers(), std::vector<std::string>{server_->Address(1)});
  server_->ResetObservations();
  // Several reads, because a single one could land on the expected member by chance if the session
  // spread them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->DB("test").C("c").Count(Empty()).has_value());
  EXPECT_EQ(CountedOn(), std::set<int>{1});

  // Its oplog is read through the same member.
  auto oplog = rs->Oplog(*s);
  ASSERT_TRUE(oplog.has_value()) << oplog.error().Text();
  EXPECT_EQ(oplog->FullName(), "local.oplog.rs");
  // Oplog itself sends a count to look up the collection, so the record is cleared again before
  // the oplog is read.
  server_->ResetObservations();
  ASSERT_TRUE(oplog->Count(Empty()).has_value());
  EXPECT_EQ(CountedOn(), std::set<int>{1});
  s->Close();
}

// A config server and a query router are dialed directly: the session uses
// the one address given, even when it belongs to a replica set whose
// primary is elsewhere; nothing is discovered.
TEST_F(ReplicaSetDialTest, ConfigServersAndRoutersAreDialedDirectly) {
  // Neither member dialed below is the primary, so a session that followed the primary would show
  // up as a count on member 0.
  server_->SetPrimary(0);
  Config cfg;
  cfg.Id = "cfg";
  cfg.Host = Member(1);
  cfg.DialTimeout = kTimeout;
  VexnoS router;
  router.Host = Member(2);
  router.DialTimeout = kTimeout;
  struct Case {
    const char* name;
    Result<vexno::Session> session;
    // The initializers dial at once, so both sessions are open before the loop starts.
    int member;
  } cases[] = {{"config server", cfg.Dial(), 1}, {"router", router.Dial(), 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.session.has_value()) << c.session.error().Text();
    server_->ResetObservations();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.session->DB("test").C("c").Count(Empty()).has_value());
    EXPECT_EQ(CountedOn(), std::set<int>{c.member});
    EXPECT_EQ(c.session->LiveServers(), std::vector<std::string>{server_->Address(c.member)});
    c.session->Close();
  }
}

TEST_F(ReplicaSetDialTest, DialSyncEligibleDoesNotFallBack) {
  // The first eligible member cannot be reached; another eligible member
  // and the primary could be, but are not tried.
  auto rs = Set({Member(0, false), HostOf(ClosedPort()), Member(2)}, kShortTimeout);
  auto s = rs->DialSyncEligible();
  ASSERT_FALSE(s.has_value());
  // The library's error, unchanged.
  EXPECT_FALSE(s.error().IsStack());
  // This text is added by DialPrimary, so its absence shows that the whole set was not dialed as a
  // fallback.
  EXPECT_THAT(s.error().Text(), Not(HasSubstr("Error dialing to replica set")));
  EXPECT_FALSE(s.error().Text().empty());

  // Same when the eligible member is a stopped server.
  server_->StopMember(1);
  // Member 2 is still running and eligible, yet the dial fails, since the loop returns at its
  // first eligible member.
  s = Set({Member(0, false), Member(1), Member(2)}, kShortTimeout)->DialSyncEligible();
  EXPECT_FALSE(s.has_value());
}

// Both listed members are ineligible, so the loop finds nothing and DialPrimary takes over. Member
// 0 is not listed and has to be discovered.
TEST_F(ReplicaSetDialTest, NoEligibleMemberDialsTheWholeSet) {
  auto rs = Set({Member(1, false), Member(2, false)});
  auto s = rs->DialSyncEligible();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Strong tells the two paths apart: a session to an eligible member would be Eventual.
  EXPECT_EQ(s->mode(), vexno::Mode::Strong);
  EXPECT_TRUE(Eventually([&] { return Sorted(s->LiveServers()) == Sorted(server_->Addresses()); }));
  server_->ResetObservations();
  ASSERT_TRUE(s->DB("test").C("c").Count(Empty()).has_value());
  EXPECT_EQ(CountedOn(), std::set<int>{server_->Primary()});
  s->Close();
}

TEST_F(ReplicaSetDialTest, OplogOfASetAndOfAShard) {
  auto rs = Set({Member(0)});
  auto shard = std::make_shared<Shard>();
  shard->Name = "shard0000";
  shard->RS = Set({Member(0)});
  // The shard holds its set as const, hence the cast. A different id shows in the messages below
  // which set answered.
  std::const_pointer_cast<ReplicaSet>(shard->RS)->Id = "rs1";

  auto s = rs->Dial();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto oplog = rs->Oplog(*s);
  ASSERT_TRUE(oplog.has_value()) << oplog.error().Text();
  EXPECT_EQ(oplog->FullName(), "local.oplog.rs");
  auto shardSession = shard->DialPrimary();
  ASSERT_TRUE(shardSession.has_value()) << shardSession.error().Text();
  EXPECT_EQ(shard->Oplog(*shardSession)->FullName(), "local.oplog.rs");

  // Dropped after both lookups succeeded; the sessions stay open and the next lookups must notice
  // the change.
  ASSERT_TRUE(server_->DropCollection("local", "oplog.rs"));
  // The expected text contains the live list, so it is taken once all three members are known;
  // otherwise discovery could lengthen the list between here and the message.
  ASSERT_TRUE(Eventually([&] { return s->LiveServers().size() == 3; }));
  const std::string live = scrivel::Sprintf("%v", s->LiveServers());
  auto missing = rs->Oplog(*s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsStack());
  // Compared in full, so a change to the wording in ReplicaSet::Oplog must be made here too. This
  // text has no colon after "Live Servers", while the config server's has one.
  EXPECT_EQ(missing.error().Message(), "`local.oplog.rs` does not seem to exist. RsId: rs0 Live Servers " + live);

  ASSERT_TRUE(Eventually([&] { return shardSession->LiveServers().size() == 3; }));
  missing = shard->Oplog(*shardSession);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "`local.oplog.rs` does not seem to exist. RsId: rs1 Live Servers " +
                scrivel::Sprintf("%v", shardSession->LiveServers()));
  s->Close();
  shardSession->Close();
}

TEST_F(ReplicaSetDialTest, FailedCountOnTheCatalog) {
  auto rs = Set({Member(0)});
  auto s = rs->Dial();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Set up after the dial and limited to counts on the catalog, so it hits the lookup inside
  // Oplog.
  server_->FailNext({.command = "count", .ns = "local.system.namespaces", .code = 8000, .errmsg = "catalog away"});
  auto oplog = rs->Oplog(*s);
  ASSERT_FALSE(oplog.has_value());
  // collExists wraps the failure and Oplog passes it on, rather than answering that the oplog does
  // not exist.
  EXPECT_TRUE(oplog.error().IsStack());
  EXPECT_THAT(oplog.error().Message(),
              StartsWith("Count on \"system.namespaces\" for {name: \"local.oplog.rs\"} failed. Err: "));
  EXPECT_THAT(oplog.error().Message(), HasSubstr("catalog away"));
  s->Close();
}

TEST(ReplicaSetUnreachableTest, DialFailsWithTheSetsAddresses) {
  const uint16_t p1 = ClosedPort(), p2 = ClosedPort();
  // No member is sync-eligible, so DialSyncEligible dials the set too.
  auto rs = Set({HostOf(p1, false), HostOf(p2, false)}, kShortTimeout);
  // The list is printed in brackets, separated by spaces and in member order, so p1 comes before
  // p2.
  const std::string prefix = scrivel::Sprintf(
      "Error dialing to replica set. RsId: rs0 Hosts: [127.0.0.1:%v 127.0.0.1:%v] Err: ", p1, p2);
  for (auto dial : {&ReplicaSet::Dial, &ReplicaSet::DialPrimary, &ReplicaSet::DialSyncEligible}) {
    auto s = ((*rs).*dial)();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().IsStack());
    EXPECT_THAT(s.error().Message(), StartsWith(prefix));
    EXPECT_GT(s.error().Message().size(), prefix.size());  // the library's error follows
  }
  // Without members: the same message with an empty list.
  auto none = Set({}, kShortTimeout)->Dial();
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(), StartsWith("Error dialing to replica set. RsId: rs0 Hosts: [] Err: "));
  // Through a shard.
  Shard shard;
  shard.RS = rs;
  auto viaShard = shard.Dial();
  ASSERT_FALSE(viaShard.has_value());
  // The shard adds nothing in front of its set's message.
  EXPECT_THAT(viaShard.error().Message(), StartsWith(prefix));
}

TEST(ConfigDialTest, DirectStrongSessionAndOplogMain) {
  vexno_test::Options o;
  o.topology = vexno_test::Topology::kConfigServer;
  auto server = vexno::testing::StartServer(o);
  ASSERT_NE(server, nullptr);
  Config cfg;
  cfg.Id = "cfg";
  cfg.Host = HostOf(server->Port(0));
  cfg.DialTimeout = kTimeout;
  // Both must behave alike, as DialSyncEligible just calls Dial for a config server.
  for (auto dial : {&Config::Dial, &Config::DialSyncEligible}) {
    auto s = (cfg.*dial)();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // Config::Dial sets no mode, so this pins the library's default, on which callers depend.
    EXPECT_EQ(s->mode(), vexno::Mode::Strong);
    EXPECT_EQ(s->LiveServers(), std::vector<std::string>{server->Address(0)});
    auto oplog = cfg.Oplog(*s);
    ASSERT_TRUE(oplog.has_value()) << oplog.error().Text();
    EXPECT_EQ(oplog->FullName(), "local.oplog.$main");
    s->Close();
  }

  // The loop closed its sessions, so the missing case needs a new one, opened before the
  // collection is dropped.
  auto s = cfg.Dial();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(server->DropCollection("local", "oplog.$main"));
  auto missing = cfg.Oplog(*s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsStack());
  EXPECT_EQ(missing.error().Message(), "`local.oplog.$main` does not seem to exist. RsId: cfg Live Servers: [" +
                                           server->Address(0) + "]");
  s->Close();

  // A config server's dial error is the library's, unchanged.
  cfg.Host = HostOf(ClosedPort());
  cfg.DialTimeout = kShortTimeout;
  auto down = cfg.Dial();
  ASSERT_FALSE(down.has_value());
  // IsStack is false because Config::Dial does not wrap the error, unlike ReplicaSet::DialPrimary.
  EXPECT_FALSE(down.error().IsStack());
}

TEST(ConfigDialTest, ReplicaSetOplogIsNotAConfigServersOplog) {
  // A config server's oplog is oplog.$main: a replica set's member has none.
  auto server = vexno::testing::StartServer({});
  ASSERT_NE(server, nullptr);
  Config cfg;
  cfg.Id = "cfg";
  cfg.Host = HostOf(server->Port(0));
  cfg.DialTimeout = kTimeout;
  // The direct dial succeeds although the server is a replica set member; the mismatch shows up
  // only when the oplog is looked up.
  auto s = cfg.Dial();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto oplog = cfg.Oplog(*s);
  ASSERT_FALSE(oplog.has_value());
  EXPECT_THAT(oplog.error().Message(), StartsWith("`local.oplog.$main` does not seem to exist. RsId: cfg"));
  s->Close();
}

TEST(RouterDialTest, CredentialsGoThroughTheLogin) {
  vexno_test::Options o;
  o.topology = vexno_test::Topology::kRouter;
  o.user = "backup";
  o.password = "sekret-pw";
  auto server = vexno::testing::StartServer(o);
  ASSERT_NE(server, nullptr);
  VexnoS router;
  router.Host = HostOf(server->Port(0));
  router.DialTimeout = kTimeout;

  // With the user name the library logs in, and commands then work.
  router.Auth = Auth{"backup", "sekret-pw"};
  auto s = router.Dial();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->mode(), vexno::Mode::Strong);
  EXPECT_TRUE(s->DB("config").C("settings").Count(Empty()).has_value());
  s->Close();

  // A refused login fails the dial; the password is in no text.
  router.Auth = Auth{"backup", "sekret-wrong"};
  auto refused = router.Dial();
  ASSERT_FALSE(refused.has_value());
  // Looks for the shared start of both passwords, so neither the right nor the wrong one can slip
  // through.
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr("sekret")));

  // Without credentials there is no login: the dial answers, commands do not.
  router.Auth = Auth{};
  auto anon = router.Dial();
  ASSERT_TRUE(anon.has_value()) << anon.error().Text();
  // The dial succeeded without a login, so a missing credential is noticed at the first command.
  EXPECT_FALSE(anon->DB("config").C("settings").Count(Empty()).has_value());
  anon->Close();
}

TEST(ReplicaSetAuthTest, SetCredentialsReachEveryDial) {
  vexno_test::Options o;
  o.user = "backup";
  o.password = "sekret-rs";
  auto server = vexno::testing::StartServer(o);
  ASSERT_NE(server, nullptr);
  // Both members are eligible, so Dial goes through the set and DialSyncEligible goes directly to
  // member 0. The two paths build their requests separately and each must carry the credentials.
  auto rs = Set({HostOf(server->Port(0)), HostOf(server->Port(1))});
  rs->Auth = Auth{"backup", "sekret-rs"};
  for (auto dial : {&ReplicaSet::Dial, &ReplicaSet::DialSyncEligible}) {
    auto s = ((*rs).*dial)();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // Looking up the oplog sends a count, which proves that the session is logged in and not
    // merely connected.
    EXPECT_TRUE(rs->Oplog(*s).has_value());
    s->Close();
  }
  // The same set is reused: each dial reads Auth and DialTimeout afresh, so the next one already
  // uses these values.
  rs->Auth.Password = "sekret-bad";
  rs->DialTimeout = kShortTimeout;
  auto bad = rs->Dial();
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("Error dialing to replica set. RsId: rs0 Hosts: ["));
  // Dialing a set wraps the library's error in a longer text, which must not bring in the password
  // either.
  EXPECT_THAT(bad.error().Text(), Not(HasSubstr("sekret")));
}

}  // namespace
}  // namespace conf
