// The client layer against the in-process test server, through the real
// driver: dialing, modes, names, counts, single reads and writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "tests/support/net.h"
#include "vexno/session.h"
#include "vexno/test_helpers.h"
#include "vexno/uri.h"

namespace vexno {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FromBson;
using testing::J;
using testing::LastCommand;
using testing::StartServer;
using testing::ToBson;

// A loopback port that nothing listens on (bound, then released).
using testsupport::ClosedPort;

// Dials for a test that expects success. EXPECT rather than ASSERT is needed because the function
// returns a value; a failed dial is recorded and an empty handle comes back, so callers follow up
// with ASSERT_TRUE(s.valid()).
Session MustDial(const DialInfo& info) {
  auto s = Dial(info);
  // The streamed text is evaluated only when the expectation fails. That matters here, since
  // error() may not be read from a result that holds a value.
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? *s : Session();
}

class SetTest : public ::testing::Test {
 protected:
  // Each test starts its own server with the default options; the tests below address its members
  // 0, 1 and 2. A fatal failure here keeps the test body from running, so the bodies use server_
  // without a null check.
  void SetUp() override {
    server_ = StartServer();
    ASSERT_NE(server_, nullptr);
  }
  // Builds a dial to a single member. With direct false that one address is a seed from which the
  // rest of the set is discovered; with direct true it is the sole server used.
  DialInfo Seed(int member, bool direct = false) {
    DialInfo d;
    d.Addrs = {server_->Address(member)};
    d.Direct = direct;
    d.Timeout = testsupport::kDialTimeout;
    return d;
  }
  // Members that served the commands named `name` since the last reset.
  std::set<int> MembersServing(const std::string& name) {
    // The set folds repeats together: thirty counts served by one member give a set of one
    // element, so comparing with {primary} proves that no other member took part.
    std::set<int> out;
    for (const auto& c : server_->RecentCommands())
      if (c.name == name) out.insert(c.member);
    return out;
  }
  // The read preference mode a command was sent with; one sent without
  // any is for the primary.
  static std::string ReadMode(const vexno_test::ReceivedCommand& c) {
    auto pref = FromBson(c.body).Get("$readPreference");
    if (!pref) return "primary";
    auto mode = pref->AsDocument().Get("mode");
    // A preference document without a mode gives an empty string rather than "primary". It then
    // shows up in ReadModes as an entry of its own and fails the comparison instead of passing as
    // a primary read.
    return mode ? mode->AsString() : "";
  }
  // How many commands named `name` were sent with each mode.
  std::map<std::string, int> ReadModes(const std::string& name) {
    // Unlike MembersServing this keeps the number of reads, so a test can tell that none was lost
    // or sent twice: 20 Eventual and 20 Strong counts give {nearest: 20, primary: 20}.
    std::map<std::string, int> out;
    for (const auto& c : server_->RecentCommands())
      if (c.name == name) ++out[ReadMode(c)];
    return out;
  }
  std::unique_ptr<vexno_test::Server> server_;
};

TEST_F(SetTest, DialFromOneSeedDiscoversTheSetAndFollowsThePrimary) {
  // Seed with a secondary: the primary is found through it.
  Session s = MustDial(Seed(1));
  ASSERT_TRUE(s.valid());
  std::vector<std::string> all = server_->Addresses();
  // Vector equality depends on order, so the expected addresses are sorted to match the order in
  // which LiveServers reports them.
  std::sort(all.begin(), all.end());
  // Dial returns once one server has answered, and the other members may be discovered a little
  // later, so the full list is polled for rather than checked once.
  EXPECT_TRUE(Eventually([&] { return s.LiveServers() == all; })) << ::testing::PrintToString(s.LiveServers());

  server_->ResetObservations();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.DB("test").C("c").Count(J("{}")).has_value());
  EXPECT_EQ(MembersServing("count"), std::set<int>{server_->Primary()});
  EXPECT_EQ(s.mode(), Mode::Strong);
  s.Close();
}

TEST_F(SetTest, DirectDialUsesOnlyTheOneMember) {
  Session s = MustDial(Seed(2, /*direct=*/true));
  ASSERT_TRUE(s.valid());
  // No polling here: a direct session has just the one address, and that server has already
  // answered the dial's ping.
  EXPECT_EQ(s.LiveServers(), std::vector<std::string>{server_->Address(2)});
  server_->ResetObservations();
  // Strong on a direct session still reads from the member dialled, a
  // secondary here.
  for (Mode m : {Mode::Strong, Mode::Eventual}) {
    // The mode is changed on a live session and applies to the next read, without dialing again.
    // Both reads land in one set below, so {2} covers Strong and Eventual together.
    s.SetMode(m);
    ASSERT_TRUE(s.DB("test").C("c").Count(J("{}")).has_value());
  }
  EXPECT_EQ(MembersServing("count"), std::set<int>{2});
}

TEST_F(SetTest, EventualReadsMayGoToAnyMemberStrongReadsStayOnThePrimary) {
  Session s = MustDial(Seed(0));
  std::vector<std::string> all = server_->Addresses();
  std::sort(all.begin(), all.end());
  // Waiting for the whole set gives the Strong check its force: the session then knows several
  // members and still has to choose the primary for all 30 reads.
  ASSERT_TRUE(Eventually([&] { return s.LiveServers() == all; }));
  // The collection holds a handle that shares state with s, so the SetMode on s further down also
  // changes reads through c, although c was made earlier.
  Collection c = s.DB("test").C("c");

  server_->ResetObservations();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.Count(J("{}")).has_value());
  EXPECT_EQ(MembersServing("count"), std::set<int>{server_->Primary()});
  EXPECT_EQ(ReadModes("count"), (std::map<std::string, int>{{"primary", 30}}));

  // A copy keeps the mode it was made with; the mode is per session.
  Session strong = s.Copy();
  s.SetMode(Mode::Eventual);
  EXPECT_EQ(strong.mode(), Mode::Strong);
  // Which member serves an Eventual read is the driver's choice among the
  // members near enough, and a loaded machine can leave one member the
  // only near one for seconds: what the session decides is the preference
  // each read carries.
  server_->ResetObservations();
  // The two sessions take turns over the same connections, so a mode that leaked from one to the
  // other would shift the 20/20 split checked below.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.Count(J("{}")).has_value());
    ASSERT_TRUE(strong.DB("test").C("c").Count(J("{}")).has_value());
  }
  EXPECT_EQ(ReadModes("count"), (std::map<std::string, int>{{"nearest", 20}, {"primary", 20}}));
  // For primary reads the serving member is fixed, so it can be checked as well; nearest reads are
  // left out because their member is the driver's choice.
  for (const auto& cmd : server_->RecentCommands()) {
    if (cmd.name == "count" && ReadMode(cmd) == "primary") {
      EXPECT_EQ(cmd.member, server_->Primary());
    }
  }
  strong.Close();
}

TEST_F(SetTest, WithoutAPrimaryOnlyEventualReadsSucceed) {
  server_->SetPrimary(-1);
  DialInfo d = Seed(0);
  // The Strong count below has to wait until the search for a primary gives up, so a short
  // time-out keeps the test quick.
  d.Timeout = 1s;
  // The dial needs any member that answers, not a primary.
  Session s = MustDial(d);
  ASSERT_TRUE(s.valid());
  Collection c = s.DB("test").C("c");
  auto strong = c.Count(J("{}"));
  ASSERT_FALSE(strong.has_value());
  EXPECT_NE(strong.error().Text().find("No suitable servers"), std::string::npos) << strong.error().Text();
  // The same collection now succeeds with no new dial, which shows that the earlier failure came
  // from the read mode and not from a broken session.
  s.SetMode(Mode::Eventual);
  auto eventual = c.Count(J("{}"));
  EXPECT_TRUE(eventual.has_value()) << eventual.error().Text();
}

TEST(DialTest, FailuresCarryTheDriversTextAndHonourTheTimeout) {
  std::string unreachable = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string name;
    DialInfo info;
    std::string want;  // part of the error text
  };
  // The first two cases have a well-formed address and must wait out the search for a server. The
  // others expect a message about the address list itself. Fields left out of an initializer keep
  // the defaults of DialInfo, so these dials carry no user name.
  std::vector<Case> cases = {
      {"refused", {.Addrs = {unreachable}, .Timeout = 300ms}, "No suitable servers found"},
      {"refused direct", {.Addrs = {unreachable}, .Direct = true, .Timeout = 300ms}, "No suitable servers found"},
      {"no address", {.Timeout = 300ms}, "no server addresses given"},
      {"direct with two", {.Addrs = {unreachable, unreachable}, .Direct = true, .Timeout = 300ms}, "exactly one"},
      // An address must not be able to smuggle options or credentials
      // into the connection string.
      {"injected option", {.Addrs = {"h:1/?authSource=x"}, .Timeout = 300ms}, "invalid server address"},
      {"injected user", {.Addrs = {"u:p@h:1"}, .Timeout = 300ms}, "invalid server address"},
      {"bad port", {.Addrs = {"h:99999"}, .Timeout = 300ms}, "invalid server address"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto s = Dial(c.info);
    // The time is taken before any assertion, so it covers the dial alone.
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << c.name << ": " << s.error().Text();
    // Far above the 300 ms asked for; catches a dial that ignores it and
    // waits the driver's 30 s default.
    EXPECT_LT(took, 15s) << c.name;
  }
}

// The builder's text is what the driver reads: every option arrives under
// the name the driver knows, with its value.
TEST(UriBuilderTest, TheDriverReadsEveryOption) {
  // The expected texts also fix the layout: a builder without options ends in a bare slash with no
  // question mark, and options appear in the order of the calls, with durations written in
  // milliseconds (1500ms becomes 1500).
  struct Case {
    UriBuilder builder;
    std::string text;
  } cases[] = {
      {UriBuilder({"a:1"}), "mongodb://a:1/"},
      {UriBuilder({"a:1", "b:2"})
           .Direct(false)
           .ReplicaSet("rs0")
           .SelectionTimeout(1500ms)
           .ConnectTimeout(700ms)
           .SocketTimeout(60000ms)
           .RetryWrites(false),
       "mongodb://a:1,b:2/?directConnection=false&replicaSet=rs0&serverSelectionTimeoutMS=1500&connectTimeoutMS=700"
       "&socketTimeoutMS=60000&retryWrites=false"},
      {UriBuilder({"a:1"}).Direct(true).RetryWrites(true), "mongodb://a:1/?directConnection=true&retryWrites=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.builder.Text(), c.text);
  }
  bson_error_t err;
  // The second case is parsed because it sets all the options checked here and has two hosts.
  mongoc_uri_t* uri = mongoc_uri_new_with_error(cases[1].builder.Text().c_str(), &err);
  ASSERT_NE(uri, nullptr) << err.message;
  // The last argument is what the driver returns when the option is absent. It is chosen to differ
  // from the expected value (true where false is wanted, 0 for the time-outs), so an option that
  // the driver did not recognise fails the check.
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true));
  EXPECT_STREQ(mongoc_uri_get_replica_set(uri), "rs0");
  EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0), 1500);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 0), 700);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 0), 60000);
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(uri, MONGOC_URI_RETRYWRITES, true));
  // The host list belongs to the URI object, so it has to be read before mongoc_uri_destroy.
  const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(uri);
  ASSERT_NE(hosts, nullptr);
  EXPECT_STREQ(hosts->host_and_port, "a:1");
  ASSERT_NE(hosts->next, nullptr);
  EXPECT_STREQ(hosts->next->host_and_port, "b:2");
  mongoc_uri_destroy(uri);
}

// Errors from the library carry a category of this layer's own.
TEST(ErrorCategoryTest, FailuresOfEachKind) {
  vexno_test::Options o;
  o.members = 1;
  o.user = "backup";
  o.password = "pw-Category-1";
  auto server = StartServer(o);
  ASSERT_NE(server, nullptr);
  DialInfo good{.Addrs = {server->Address(0)},
                .Timeout = testsupport::kDialTimeout,
                .Username = "backup",
                .Password = "pw-Category-1"};
  // This session is opened with the right password before the failing dials, and the later
  // command, connection and not-found failures all go through it.
  Session s = MustDial(good);
  Collection c = s.DB("d").C("c");

  auto refused = Dial({.Addrs = {"127.0.0.1:" + std::to_string(ClosedPort())}, .Timeout = 200ms});
  ASSERT_FALSE(refused.has_value());
  // A copy of the working settings with just the password changed, so a failure can come only from
  // the login and not from the address or time-out.
  DialInfo wrong = good;
  wrong.Password = "pw-Wrong-2";
  auto login = Dial(wrong);
  ASSERT_FALSE(login.has_value());
  server->FailNext("count", 13, "not authorized on d to execute command");
  auto command = c.Count(J("{}"));
  ASSERT_FALSE(command.has_value());
  vexno_test::FailSpec close;
  close.command = "count";
  close.mode = vexno_test::FailMode::kCloseConnection;
  close.times = -1;  // the library reads once more on a fresh connection
  server->FailNext(close);
  auto broken = c.Count(J("{}"));
  // The closing of connections was set to repeat, so it is cleared before the session is used
  // again.
  server->ClearFailures();
  ASSERT_FALSE(broken.has_value());
  // A query that matches nothing is an error of this layer's One(), not a failure in the library,
  // and is therefore expected under Other.
  auto none = c.Find(J(R"({"absent": 1})")).One();
  ASSERT_FALSE(none.has_value());

  struct Case {
    const char* name;
    scrivel::Error err;
    ErrorCategory want;
  } cases[] = {
      {"no server", refused.error(), ErrorCategory::NoServer},
      {"login refused", login.error(), ErrorCategory::Authentication},
      {"server's error", command.error(), ErrorCategory::Server},
      {"connection closed", broken.error(), ErrorCategory::Network},
      {"not found", none.error(), ErrorCategory::Other},
      {"not the library's", scrivel::Error::Plain("x"), ErrorCategory::Other},
  };
  for (const auto& k : cases) EXPECT_EQ(CategoryOf(k.err), k.want) << k.name << ": " << k.err.Text();
  s.Close();
}

TEST(DialTest, TheDriversLogStaysOffStandardError) {
  ::testing::internal::CaptureStderr();
  auto s = Dial({.Addrs = {"127.0.0.1:" + std::to_string(ClosedPort())}, .Timeout = 200ms});
  EXPECT_FALSE(s.has_value());
  // What the driver logs when something goes wrong with a connection.
  mongoc_log(MONGOC_LOG_LEVEL_WARNING, "cluster", "marker-of-the-driver-log");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
}

TEST(DialTest, CredentialsLogInAndNeverShowInErrors) {
  vexno_test::Options o;
  o.members = 1;
  o.user = "backup";
  o.password = "s3cr3t-Pa55";
  auto server = StartServer(o);
  ASSERT_NE(server, nullptr);
  DialInfo d{.Addrs = {server->Address(0)}, .Timeout = 3s, .Username = "backup", .Password = "s3cr3t-Pa55"};
  Session ok = MustDial(d);
  ASSERT_TRUE(ok.valid());
  EXPECT_TRUE(ok.DB("test").C("c").Count(J("{}")).has_value());
  ok.Close();

  for (std::string pw : {"wrong-Secret-1", ""}) {
    d.Password = pw;
    auto bad = Dial(d);
    ASSERT_FALSE(bad.has_value()) << "password '" << pw << "'";
    // The server's refusal, word for word (an empty password is refused
    // by the driver before it asks).
    if (!pw.empty()) {
      EXPECT_NE(bad.error().Text().find("Authentication failed"), std::string::npos) << bad.error().Text();
      // This check has to stay inside the branch: searching for an empty string finds it at
      // position 0, so for the empty password it would fail whatever the error said.
      EXPECT_EQ(bad.error().Text().find(pw), std::string::npos) << bad.error().Text();
    }
    // Checked for both attempts: the correct password, used by the successful dial earlier, must
    // not turn up in a later error either.
    EXPECT_EQ(bad.error().Text().find("s3cr3t"), std::string::npos);
  }
  // Without a user name no login is tried, and the server refuses data.
  d.Username.clear();
  d.Password.clear();
  auto anon = Dial(d);
  ASSERT_TRUE(anon.has_value()) << anon.error().Text();  // ping needs no login
  // The dial alone is no proof of access, since it needs just a ping; a read is what shows the
  // missing login.
  EXPECT_FALSE(anon->DB("test").C("c").Count(J("{}")).has_value());
}

class SingleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexno_test::Options o;
    o.members = 1;
    server_ = StartServer(o);
    ASSERT_NE(server_, nullptr);
    auto s = Dial({.Addrs = {server_->Address(0)}, .Timeout = 5s});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // The handle is copied into the fixture and shares its state, so the session stays usable
    // after the local result goes out of scope.
    session_ = *s;
  }
  // Runs before the members are destroyed, so the session ends while the server is still up. One
  // test has closed session_ by then, which works because Close is idempotent.
  void TearDown() override { session_.Close(); }
  // Stores a document directly in the server, so that test data does not depend on the client's
  // own write path. A failed ASSERT leaves this helper only; the test calling it continues.
  void Put(const std::string& db, const std::string& coll, std::string_view json) {
    ASSERT_TRUE(server_->Insert(db, coll, ToBson(J(json))).has_value());
  }
  std::unique_ptr<vexno_test::Server> server_;
  Session session_;
};

TEST_F(SingleTest, NamesAreSortedAndFiltered) {
  Put("zeta", "b", "{}");
  Put("alpha", "c", "{}");
  Put("alpha", "a", "{}");
  ASSERT_TRUE(server_->CreateCollection("alpha", "empty").has_value());
  ASSERT_TRUE(server_->CreateCollection("nodocs", "c").has_value());
  // Gives "local" a document, which is why that database appears in the expected list while
  // "nodocs", with an empty collection and nothing else, does not.
  server_->AppendOplogEntry();
  auto dollar = server_->CreateCollection("local", "oplog.$main");
  ASSERT_TRUE(dollar.has_value()) << dollar.error();

  auto dbs = session_.DatabaseNames();
  ASSERT_TRUE(dbs.has_value()) << dbs.error().Text();
  // Databases without documents are left out.
  EXPECT_EQ(*dbs, (std::vector<std::string>{"alpha", "local", "zeta"}));

  auto names = session_.DB("alpha").CollectionNames();
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end())) << ::testing::PrintToString(*names);
  // Looks for the expected names instead of comparing the whole list. "empty" must be among them:
  // collections without documents are listed, although databases without documents are not.
  for (std::string want : {"a", "c", "empty"})
    EXPECT_NE(std::find(names->begin(), names->end(), want), names->end()) << want;

  auto local = session_.DB("local").CollectionNames();
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  EXPECT_NE(std::find(local->begin(), local->end(), "oplog.rs"), local->end());
  for (const auto& n : *local) EXPECT_EQ(n.find('$'), std::string::npos) << n;

  // An unknown database is not an error; it gives a successful result with an empty list.
  auto none = session_.DB("nothing-here").CollectionNames();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(SingleTest, CountSendsTheSelector) {
  for (auto j : {R"({"k": 1})", R"({"k": 2})", R"({"k": 1, "x": true})"}) Put("d", "c", j);
  Collection c = session_.DB("d").C("c");
  struct Case {
    const char* selector;
    int64_t want;
  };
  // The documents overlap on purpose: k = 1 matches the first and third, giving 2, while x = true
  // matches just the third, giving 1. A selector that was dropped would give 3 each time.
  for (Case k : {Case{"{}", 3}, Case{R"({"k": 1})", 2}, Case{R"({"k": 3})", 0}, Case{R"({"x": true})", 1}}) {
    auto n = c.Count(J(k.selector));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, k.want) << k.selector;
  }
  // The most recent count is the last case of the loop, so the selector expected in the command is
  // {"x": true}. Reordering the cases means changing that expectation.
  auto cmd = LastCommand(*server_, "count");
  ASSERT_TRUE(cmd.has_value());
  Document body = FromBson(cmd->body);
  EXPECT_EQ(body.Get("count")->AsString(), "c");
  EXPECT_EQ(body.Get("query")->AsDocument(), J(R"({"x": true})"));

  EXPECT_EQ(*session_.DB("d").C("missing").Count(J("{}")), 0);
  server_->FailNext("count", 13, "not authorized on d to execute command");
  auto failed = c.Count(J("{}"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "not authorized on d to execute command");
}

TEST_F(SingleTest, OneFindsTheFirstMatchOrReportsNotFound) {
  for (auto j : {R"({"_id": 1, "k": "a"})", R"({"_id": 2, "k": "b"})", R"({"_id": 3, "k": "b"})"}) Put("d", "c", j);
  Collection c = session_.DB("d").C("c");

  auto found = c.Find(J(R"({"k": "b"})")).One();
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  // Documents 2 and 3 both match, and the one inserted first is returned. The reversed natural
  // order further down gives 3 for the same reason.
  EXPECT_EQ(found->Get("_id")->AsInt32(), 2);
  auto cmd = LastCommand(*server_, "find");
  ASSERT_TRUE(cmd.has_value());
  Document body = FromBson(cmd->body);
  // One() asks the server for one document in a single batch, so no cursor is left open there for
  // a result that is read just once.
  EXPECT_EQ(body.Get("limit")->AsInt64(), 1);
  EXPECT_TRUE(body.Get("singleBatch")->AsBool());

  auto newest = c.Find(J("{}")).Sort(J(R"({"$natural": -1})")).One();
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->Get("_id")->AsInt32(), 3);

  auto missing = c.Find(J(R"({"k": "zzz"})")).One();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  server_->FailNext("find", 96, "operation exceeded time limit");
  auto failed = c.Find(J("{}")).One();
  ASSERT_FALSE(failed.has_value());
  // Callers treat not-found as an ordinary outcome, so a server error must not be mistaken for it.
  EXPECT_FALSE(IsNotFound(failed.error()));
  EXPECT_EQ(failed.error().Text(), "operation exceeded time limit");
}

vexno_test::FailSpec Fail(std::string command, int code, std::string errmsg, vexno_test::FailMode mode) {
  vexno_test::FailSpec f;
  f.command = std::move(command);
  f.code = code;
  f.errmsg = std::move(errmsg);
  f.mode = mode;
  return f;
}

// An entry without "_id", so that one added on the way would show. The same number goes into
// o.backup_token and h, and the fields are in the order that InsertTest later checks by name.
Document TokenEntry(int64_t secs) {
  return DocumentBuilder()
      .AppendTimestamp("ts", Timestamp{})
      .AppendString("ns", "")
      .AppendString("op", "n")
      .AppendDocument("o", DocumentBuilder().AppendInt64("backup_token", secs).Build())
      .AppendInt64("h", secs)
      .Build();
}

TEST(InsertTest, KeepsTheDocumentExactlyAsBuilt) {
  auto server = StartServer();  // a replica set: writes there carry more fields
  ASSERT_NE(server, nullptr);
  Session s = MustDial({.Addrs = {server->Address(0)}, .Timeout = 5s});
  ASSERT_TRUE(s.valid());
  Document token = TokenEntry(1700000000);

  ASSERT_TRUE(s.DB("local").C("oplog.rs").Insert(token).ok());
  auto stored = server->LastOplogEntry();
  ASSERT_TRUE(stored.has_value());
  // Compares the stored bytes, which catches a changed order, type or extra field that a
  // comparison by value might let through.
  EXPECT_EQ(*stored, ToBson(token)) << testing::FromBson(*stored).ToJson();

  // The document that crossed the wire is the one built, also for a
  // collection where the server itself would add an _id.
  ASSERT_TRUE(s.DB("d").C("plain").Insert(token).ok());
  auto cmd = LastCommand(*server, "insert");
  ASSERT_TRUE(cmd.has_value());
  auto docs = FromBson(cmd->body).Get("documents")->AsArray();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].AsDocument(), token);
  EXPECT_EQ(docs[0].AsDocument().Keys(), (std::vector<std::string>{"ts", "ns", "op", "o", "h"}));
  s.Close();
}

TEST_F(SingleTest, WriteFailuresCarryTheServersText) {
  Collection c = session_.DB("d").C("c");
  struct Case {
    const char* name;
    vexno_test::FailSpec spec;
  };
  std::vector<Case> cases = {
      {"command error", Fail("insert", 8000, "norepl", vexno_test::FailMode::kCommandError)},
      {"write error", Fail("insert", 11000, "E11000 duplicate key", vexno_test::FailMode::kWriteError)},
      {"update error", Fail("update", 8000, "norepl", vexno_test::FailMode::kCommandError)},
  };
  for (const Case& k : cases) {
    server_->FailNext(k.spec);
    // The operation follows the command named in the spec, since an armed "update" failure would
    // not be met by an insert. The text is compared whole, so a prefix added by the client would
    // fail.
    scrivel::Error e = k.spec.command == "insert" ? c.Insert(J(R"({"a": 1})"))
                                                  : c.UpsertId(Value::Int32(1), J(R"({"a": 1})"));
    EXPECT_EQ(e.Text(), k.spec.errmsg) << k.name;
  }
  server_->FailNext(Fail("insert", 8000, "", vexno_test::FailMode::kCloseConnection));
  EXPECT_FALSE(c.Insert(J(R"({"a": 1})")).ok());
  // Nothing was written by the failed attempts, and the session still works.
  EXPECT_EQ(server_->CountDocuments("d", "c"), 0);
  EXPECT_TRUE(c.Insert(J(R"({"a": 2})")).ok());
  EXPECT_EQ(server_->CountDocuments("d", "c"), 1);
  // A write-concern error: the write was applied, and the failure is the
  // server's text alone.
  server_->FailNext(Fail("insert", 64, "norepl", vexno_test::FailMode::kWriteConcernError));
  EXPECT_EQ(c.Insert(J(R"({"a": 3})")).Text(), "norepl");
  EXPECT_EQ(server_->CountDocuments("d", "c"), 2);
}

TEST_F(SingleTest, UpdateAndUpsertById) {
  Collection c = session_.DB("config").C("settings");
  scrivel::Error e = c.UpdateId(Value::String("balancer"), J(R"({"_id": "balancer", "stopped": true})"));
  EXPECT_TRUE(IsNotFound(e)) << e.Text();
  // An update that matches nothing must also leave nothing behind, which is what separates
  // UpdateId from UpsertId.
  EXPECT_EQ(server_->CountDocuments("config", "settings"), 0);

  ASSERT_TRUE(c.UpsertId(Value::String("balancer"), J(R"({"_id": "balancer", "stopped": true})")).ok());
  // This update uses an operator, while the upsert before it passed a whole document. Both forms
  // are accepted, and "$set" keeps the "_id", as the document read back shows.
  ASSERT_TRUE(c.UpdateId(Value::String("balancer"), J(R"({"$set": {"stopped": false}})")).ok());
  auto docs = server_->ReadCollection("config", "settings");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(FromBson(docs[0]), J(R"({"_id": "balancer", "stopped": false})"));

  // The last update command is the UpdateId one, so it must select by "_id" alone and carry upsert
  // as false.
  auto cmd = LastCommand(*server_, "update");
  ASSERT_TRUE(cmd.has_value());
  auto updates = FromBson(cmd->body).Get("updates")->AsArray();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].AsDocument().Get("q")->AsDocument(), J(R"({"_id": "balancer"})"));
  EXPECT_FALSE(updates[0].AsDocument().Get("upsert")->AsBool());
}

TEST_F(SingleTest, WriteConcernAppliesToLaterWritesOfTheSessionAndItsCopies) {
  Collection c = session_.DB("d").C("c");
  ASSERT_TRUE(c.Insert(J(R"({"a": 1})")).ok());
  auto plain = LastCommand(*server_, "insert");
  ASSERT_TRUE(plain.has_value());
  // With the default write concern the field is left out of the command altogether, which gives
  // the later checks a baseline.
  EXPECT_FALSE(FromBson(plain->body).Get("writeConcern").has_value());

  session_.SetSafe({.W = 1, .WTimeout = 60s});
  // Copied after SetSafe, so the copy starts with the new write concern. The loop then expects the
  // same fields from both sessions, with 60s sent as 60000 milliseconds.
  Session copy = session_.Copy();
  for (const Session& s : {session_, copy}) {
    ASSERT_TRUE(s.DB("d").C("c").Insert(J(R"({"a": 2})")).ok());
    auto cmd = LastCommand(*server_, "insert");
    ASSERT_TRUE(cmd.has_value());
    auto wc = FromBson(cmd->body).Get("writeConcern");
    ASSERT_TRUE(wc.has_value());
    EXPECT_EQ(wc->AsDocument().Get("w")->AsInt32(), 1);
    EXPECT_EQ(wc->AsDocument().Get("wtimeout")->AsInt64(), 60000);
  }
  copy.Close();
}

TEST_F(SingleTest, RunCommands) {
  auto pong = session_.Run(J(R"({"ping": 1})"));
  ASSERT_TRUE(pong.has_value()) << pong.error().Text();
  EXPECT_EQ(pong->Get("ok")->AsDouble(), 1.0);

  Put("d", "c", "{}");
  auto stats = session_.DB("d").Run(J(R"({"collstats": "c"})"));
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  auto cmd = LastCommand(*server_, "collstats");
  ASSERT_TRUE(cmd.has_value());
  // A command run through a Database goes to that database, whereas Session::Run above addresses
  // "admin".
  EXPECT_EQ(cmd->db, "d");

  server_->FailNext("collstats", 26, "ns not found");
  auto failed = session_.DB("d").Run(J(R"({"collstats": "c"})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "ns not found");
}

TEST_F(SingleTest, ClosedSessionsFailButCopiesAndCursorsLiveOn) {
  Put("d", "c", R"({"_id": 1})");
  Put("d", "c", R"({"_id": 2})");
  Session copy = session_.Copy();
  // A plain copy of the handle shares state with session_, so closing one closes both. The session
  // made by Copy() has a state of its own and stays open.
  Session sameHandle = session_;
  // With a batch size of 1 the second document is not yet at the client, so reading it after the
  // close needs another round trip and proves that the cursor's connection still works.
  Cursor cur = session_.DB("d").C("c").Find(J("{}")).BatchSize(1).Iter();
  Document d;
  ASSERT_TRUE(cur.Next(&d));

  session_.Close();
  session_.Close();  // idempotent
  auto after = sameHandle.DB("d").C("c").Count(J("{}"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "session closed");
  // A default handle was never connected, and it too reports an error instead of crashing.
  EXPECT_FALSE(Session().Run(J(R"({"ping": 1})")).has_value());
  EXPECT_TRUE(session_.LiveServers().empty());

  EXPECT_TRUE(cur.Next(&d));  // its connection outlives the session
  EXPECT_EQ(d.Get("_id")->AsInt32(), 2);
  cur.Close();
  // Both documents are still counted through the copy, so closing the first session did not take
  // away the connections they shared.
  EXPECT_EQ(*copy.DB("d").C("c").Count(J("{}")), 2);
  copy.Close();
}

}  // namespace
}  // namespace vexno
