// Cursors against the test server: plain reads, and the three outcomes of
// a tailing read without a document (time-out, end, error).
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/net.h"
#include "vexno/session.h"
#include "vexno/test_helpers.h"

namespace vexno {
namespace {

using namespace std::chrono_literals;
using testing::FromBson;
using testing::J;
using testing::LastCommand;
using testing::StartServer;

Document Since(vexno_test::Timestamp ts) {
  return DocumentBuilder()
      .AppendDocument("ts", DocumentBuilder().AppendTimestamp("$gte", Timestamp::From(ts.t, ts.i)).Build())
      .Build();
}

int64_t H(const Document& d) { return d.Get("h")->AsInt64(); }

class TailTest : public ::testing::Test {
 public:
  void SetUp() override {
    vexno_test::Options o;
    o.members = 1;
    server_ = StartServer(o);
    ASSERT_NE(server_, nullptr);
    auto s = Dial({.Addrs = {server_->Address(0)}, .Timeout = testsupport::kDialTimeout});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    session_ = *s;
    for (int i = 0; i < 3; ++i) entries_.push_back(server_->AppendOplogEntry());
  }
  void TearDown() override { session_.Close(); }
  Cursor Tail(vexno_test::Timestamp from, std::chrono::milliseconds await = 200ms) {
    return session_.DB("local").C("oplog.rs").Find(Since(from)).OplogReplay().Tailable(await).Iter();
  }
  // Reads until a read returns no document; the number of documents read.
  int Drain(Cursor& c) {
    int n = 0;
    Document d;
    while (c.Next(&d)) ++n;
    return n;
  }

  std::unique_ptr<vexno_test::Server> server_;
  Session session_;
  std::vector<std::pair<vexno_test::Timestamp, int64_t>> entries_;
};

TEST_F(TailTest, ReadsEntriesThenTimesOutAliveThenReadsNewOnes) {
  Cursor c = Tail(entries_[1].first);
  Document d;
  ASSERT_TRUE(c.Next(&d)) << c.Err().Text();
  EXPECT_EQ(H(d), entries_[1].second);
  ASSERT_TRUE(c.Next(&d));
  EXPECT_EQ(H(d), entries_[2].second);

  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(c.Next(&d));
    EXPECT_TRUE(c.Err().ok()) << c.Err().Text();
    EXPECT_TRUE(c.Timeout()) << "an idle tail is a time-out, the cursor lives";
  }
  auto next = server_->AppendOplogEntry();
  ASSERT_TRUE(c.Next(&d)) << c.Err().Text();
  EXPECT_EQ(H(d), next.second);
  EXPECT_FALSE(c.Timeout());

  auto find = LastCommand(*server_, "find");
  ASSERT_TRUE(find.has_value());
  Document body = FromBson(find->body);
  for (const char* flag : {"tailable", "awaitData", "oplogReplay"})
    EXPECT_TRUE(body.Get(flag) && body.Get(flag)->AsBool()) << flag;
  EXPECT_EQ(body.Get("filter")->AsDocument(), Since(entries_[1].first));
  auto more = LastCommand(*server_, "getMore");
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(FromBson(more->body).Get("maxTimeMS")->AsInt64(), 200);
  c.Close();
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenCursors() == 0; }));
}

TEST_F(TailTest, NothingAtTheStartIsATimeOutOnlyAfterAWaitingRead) {
  // Newer than every entry: the first batch is empty and comes at once;
  // the outcome is decided by a read that waited on the server.
  vexno_test::Timestamp future = server_->NextTimestamp();
  future.t += 100;
  server_->ResetObservations();
  Cursor c = Tail(future);
  Document d;
  EXPECT_FALSE(c.Next(&d));
  EXPECT_TRUE(c.Err().ok()) << c.Err().Text();
  EXPECT_TRUE(c.Timeout());
  EXPECT_GE(server_->CommandCount("getMore"), 1);
}

TEST_F(TailTest, ReadErrorsAreErrorsNotTimeOuts) {
  struct Case {
    const char* name;
    std::function<void(vexno_test::Server&, TailTest&)> fault;
    std::string want;  // part of Err(); empty: any text
  };
  std::vector<Case> cases = {
      {"position rolled back",
       [](vexno_test::Server& s, TailTest& t) { s.RollbackOplog(t.entries_[0].first); },
       "position in capped collection"},
      {"server error", [](vexno_test::Server& s, TailTest&) { s.FailNext("getMore", 136, "capped position lost"); },
       "capped position lost"},
      {"connection dropped", [](vexno_test::Server& s, TailTest&) { s.DropConnections(); }, ""},
      {"member stopped", [](vexno_test::Server& s, TailTest&) { s.StopMember(0); }, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cursor c = Tail(entries_[0].first);
    EXPECT_EQ(Drain(c), 3);
    ASSERT_TRUE(c.Timeout());
    k.fault(*server_, *this);
    Document d;
    EXPECT_FALSE(c.Next(&d));
    EXPECT_FALSE(c.Err().ok());
    EXPECT_FALSE(c.Timeout());
    if (!k.want.empty()) {
      EXPECT_NE(c.Err().Text().find(k.want), std::string::npos) << c.Err().Text();
    }
    // Errors stick: a further read reports the same.
    EXPECT_FALSE(c.Next(&d));
    EXPECT_FALSE(c.Err().ok());
    c.Close();
    // A fresh server and session for the next case.
    TearDown();
    entries_.clear();
    server_.reset();
    SetUp();
  }
}

TEST_F(TailTest, CursorsEnd) {
  Document d;
  // A plain query ends after its last document.
  Cursor plain = session_.DB("local").C("oplog.rs").Find(J("{}")).Iter();
  EXPECT_EQ(Drain(plain), 3);
  EXPECT_TRUE(plain.Err().ok());
  EXPECT_FALSE(plain.Timeout());
  EXPECT_FALSE(plain.Next(&d));

  // A tailing query that the server does not keep open ends too.
  Cursor gone = session_.DB("local").C("no.such.collection").Find(J("{}")).Tailable(200ms).Iter();
  EXPECT_FALSE(gone.Next(&d));
  EXPECT_TRUE(gone.Err().ok()) << gone.Err().Text();
  EXPECT_FALSE(gone.Timeout());

  // A default cursor and a closed one read nothing and report nothing.
  Cursor empty;
  EXPECT_FALSE(empty.Next(&d));
  EXPECT_TRUE(empty.Err().ok());
  plain.Close();
  EXPECT_FALSE(plain.Next(&d));
}

TEST_F(TailTest, DocumentsOutliveTheirBatchesAndTheCursor) {
  server_->GenerateOplog(2000, 300);
  std::vector<Document> got;
  {
    Cursor c = session_.DB("local").C("oplog.rs").Find(J("{}")).BatchSize(100).Iter();
    Document d;
    while (c.Next(&d)) got.push_back(d);
    EXPECT_TRUE(c.Err().ok()) << c.Err().Text();
  }
  auto want = server_->ReadOplog();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(testing::ToBson(got[i]), want[i]) << i;
  EXPECT_GE(server_->CommandCount("getMore"), 19);

  // Sort, limit and a selector reach the server.
  Cursor newest = session_.DB("local").C("oplog.rs").Find(J("{}")).Sort(J(R"({"$natural": -1})")).Limit(2).Iter();
  Document d;
  ASSERT_TRUE(newest.Next(&d));
  EXPECT_EQ(testing::ToBson(d), want.back());
  ASSERT_TRUE(newest.Next(&d));
  EXPECT_FALSE(newest.Next(&d));
  EXPECT_TRUE(newest.Err().ok());
}

TEST_F(TailTest, LentDocumentsAreTheEntriesAndReadsEndAsNextsDo) {
  // Across batches: each lent document is the entry itself.
  server_->GenerateOplog(2000, 300);
  auto want = server_->ReadOplog();
  {
    Cursor c = session_.DB("local").C("oplog.rs").Find(J("{}")).BatchSize(100).Iter();
    std::span<const uint8_t> b;
    size_t n = 0;
    std::vector<size_t> batchStarts;  // documents that came with a round trip
    while (c.NextLent(&b)) {
      ASSERT_LT(n, want.size());
      ASSERT_EQ(testing::ToBson(Document::CopyTrusted(b.data(), b.size())), want[n]) << n;
      if (c.NewBatch()) batchStarts.push_back(n);
      ++n;
    }
    EXPECT_EQ(n, want.size());
    std::vector<size_t> every100;
    for (size_t i = 0; i < want.size(); i += 100) every100.push_back(i);
    EXPECT_EQ(batchStarts, every100);
    EXPECT_FALSE(c.NewBatch()) << "a read without a document";
    EXPECT_TRUE(c.Err().ok()) << c.Err().Text();
    EXPECT_FALSE(c.Timeout());
  }
  // Tailing: an idle read is a time-out, a new entry is lent, a lost
  // connection is an error.
  vexno_test::Timestamp future = server_->NextTimestamp();
  future.t += 100;
  Cursor t = Tail(future);
  std::span<const uint8_t> b;
  EXPECT_FALSE(t.NextLent(&b));
  EXPECT_TRUE(t.Err().ok()) << t.Err().Text();
  EXPECT_TRUE(t.Timeout());
  auto added = server_->AppendOplogEntry(future);
  ASSERT_TRUE(t.NextLent(&b)) << t.Err().Text();
  EXPECT_EQ(H(Document::CopyTrusted(b.data(), b.size())), added.second);
  EXPECT_FALSE(t.Timeout());
  server_->DropConnections();
  EXPECT_FALSE(t.NextLent(&b));
  EXPECT_FALSE(t.Err().ok());
  EXPECT_FALSE(t.Timeout());
}

TEST_F(TailTest, DocumentsOfEverySizeComeBackIntact) {
  // Small ones share buffers, large ones get their own; sizes chosen to
  // fill buffers exactly, nearly, and to cross the cut-over.
  std::vector<size_t> sizes = {0, 1, 7, 8, 300, 8100, 8200, 9000, 32700, 32800, 100000};
  for (int i = 0; i < 400; ++i) sizes.push_back(size_t(i * 37 % 1500));
  for (size_t i = 0; i < sizes.size(); ++i) {
    Document d = DocumentBuilder().AppendInt64("_id", int64_t(i)).AppendString("pad", std::string(sizes[i], 'x')).Build();
    ASSERT_TRUE(server_->Insert("d", "sizes", testing::ToBson(d)).has_value());
  }
  std::vector<Document> got;
  {
    Cursor c = session_.DB("d").C("sizes").Find(J("{}")).BatchSize(50).Iter();
    Document d;
    while (c.Next(&d)) got.push_back(d);
    ASSERT_TRUE(c.Err().ok()) << c.Err().Text();
  }
  auto want = server_->ReadCollection("d", "sizes");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(testing::ToBson(got[i]), want[i]) << i;
    ASSERT_EQ(got[i].Get("pad")->AsString().size(), sizes[i]) << i;
  }
}

}  // namespace
}  // namespace vexno
