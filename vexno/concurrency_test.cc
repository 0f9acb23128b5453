// One session used from several threads at once, as the oplog tail does
// (its cursor task reads while its token task writes), with other users
// and changes of mode and write concern alongside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tests/support/net.h"
#include "vexno/session.h"
#include "vexno/test_helpers.h"

namespace vexno {
namespace {

using namespace std::chrono_literals;
using testing::J;

TEST(ConcurrencyTest, OneSessionServesManyThreads) {
  auto server = testing::StartServer();
  ASSERT_NE(server, nullptr);
  server->AppendOplogEntry();
  auto dialled = Dial({.Addrs = {server->Address(0)}, .Timeout = testsupport::kDialTimeout});
  ASSERT_TRUE(dialled.has_value()) << dialled.error().Text();
  Session session = *dialled;

  constexpr int kTokens = 20;
  constexpr int kWorkers = 4;
  constexpr int kWritesPerWorker = 25;
  std::atomic<bool> writersDone{false};
  std::set<int64_t> tokensSeen;
  std::string tailError;

  // The cursor task: reads the oplog until every token has come by.
  std::thread tail([&] {
    Collection oplog = session.DB("local").C("oplog.rs");
    // From the beginning: the test server stores the tokens' zero "ts" as
    // sent, where a real primary would stamp the time of the write.
    Document since = DocumentBuilder()
                         .AppendDocument("ts", DocumentBuilder().AppendTimestamp("$gte", Timestamp{}).Build())
                         .Build();
    Cursor c = oplog.Find(since).OplogReplay().Tailable(100ms).Iter();
    Document d;
    auto limit = std::chrono::steady_clock::now() + 60s;  // guards against a hang only
    while (std::chrono::steady_clock::now() < limit) {
      if (c.Next(&d)) {
        auto o = d.Get("o");
        if (o && o->type() == Value::Type::Document && o->AsDocument().Get("backup_token"))
          tokensSeen.insert(o->AsDocument().Get("backup_token")->AsInt64());
        if (int(tokensSeen.size()) == kTokens) return;
        continue;
      }
      if (!c.Err().ok()) {
        tailError = c.Err().Text();
        return;
      }
      if (!c.Timeout()) {
        tailError = "cursor ended";
        return;
      }
    }
    tailError = "not every token arrived";
  });

  // The token task: writes through the same session.
  std::thread tokens([&] {
    Collection oplog = session.DB("local").C("oplog.rs");
    for (int i = 1; i <= kTokens; ++i) {
      Document t = DocumentBuilder()
                       .AppendTimestamp("ts", Timestamp{})
                       .AppendString("ns", "")
                       .AppendString("op", "n")
                       .AppendDocument("o", DocumentBuilder().AppendInt64("backup_token", i).Build())
                       .AppendInt64("h", i)
                       .Build();
      scrivel::Error e = oplog.Insert(t);
      EXPECT_TRUE(e.ok()) << e.Text();
    }
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      Collection c = session.DB("work").C("c" + std::to_string(w));
      for (int i = 0; i < kWritesPerWorker; ++i) {
        EXPECT_TRUE(c.Insert(DocumentBuilder().AppendInt32("_id", i).AppendInt32("w", w).Build()).ok());
        auto one = c.Find(DocumentBuilder().AppendInt32("_id", i).Build()).One();
        EXPECT_TRUE(one.has_value() && one->Get("w")->AsInt32() == w);
        auto n = c.Count(J("{}"));
        EXPECT_TRUE(n.has_value() && *n == i + 1);
        EXPECT_FALSE(session.LiveServers().empty());
      }
    });
  }
  // Settings change while the others work: later operations see them,
  // none sees a torn value.
  std::thread tuner([&] {
    while (!writersDone.load()) {
      session.SetMode(Mode::Eventual);
      session.SetSafe({.W = 1, .WTimeout = 60s});
      session.SetMode(Mode::Strong);
      std::this_thread::sleep_for(1ms);
    }
  });

  tokens.join();
  for (auto& t : workers) t.join();
  writersDone = true;
  tuner.join();
  tail.join();
  EXPECT_EQ(tailError, "");
  EXPECT_EQ(int(tokensSeen.size()), kTokens);
  // The tail's session is closed only after both of its tasks ended.
  session.Close();
  EXPECT_TRUE(testing::Eventually([&] { return server->OpenCursors() == 0; }));
}

TEST(ConcurrencyTest, CloseWhileOthersOperate) {
  vexno_test::Options o;
  o.members = 1;
  auto server = testing::StartServer(o);
  ASSERT_NE(server, nullptr);
  auto dialled = Dial({.Addrs = {server->Address(0)}, .Timeout = testsupport::kDialTimeout});
  ASSERT_TRUE(dialled.has_value()) << dialled.error().Text();
  Session session = *dialled;
  std::atomic<int> closedSeen{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u) {
    users.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto n = session.DB("d").C("c").Count(J("{}"));
        if (!n) {
          // Only the closed session's own error may appear.
          EXPECT_EQ(n.error().Text(), "session closed");
          closedSeen++;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  session.Close();
  for (auto& t : users) t.join();
  EXPECT_FALSE(session.DB("d").C("c").Count(J("{}")).has_value());
}

}  // namespace
}  // namespace vexno
