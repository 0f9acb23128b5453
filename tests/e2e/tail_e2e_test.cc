// The real agent binary against the test Vexno server and the test backup
// server: a tail from a configured position delivers every entry written
// after it, in order, in slices whose bounds chain without a gap; a slice
// is cut at exactly 10 MiB, and an idle slice after 60 seconds. In the same
// minute the agent reads its configuration again, once, and tails a replica
// set that was added meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <random>
#include <thread>

#include "tests/e2e/child.h"
#include "tests/support/backup_server.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;

const std::string kApiKey = "e2e-Api-Key-5150";

// An oplog entry of exactly `size` bytes.
vexno_test::Bson EntryOfSize(vexno_test::Timestamp ts, int64_t h, size_t size) {
  auto build = [&](size_t pad) {
    std::string o = "{\"_id\": 1, \"pad\": \"" + std::string(pad, 'x') + "\"}";
    return vexno_test::OplogEntry(ts, h, "i", "app.events", *vexno_test::FromJson(o));
  };
  size_t base = build(0).size();
  return build(size - base);
}

TEST(TailEndToEnd, DeliversEveryEntryWithSizeAndAgeCuts) {
  vexno_test::Options opts;
  opts.members = 1;
  auto db = vexno_test::Server::Start(opts);
  ASSERT_TRUE(db.has_value()) << db.error();
  testsupport::BackupServer backup;
  ASSERT_EQ(backup.Start(), "");
  // Hashes over the whole 64-bit range: the configuration carries them as
  // integer literals, read exactly.
  std::mt19937_64 rng(std::random_device{}());
  auto start = (*db)->AppendOplogEntry(std::nullopt, static_cast<int64_t>(rng()));
  testsupport::Position startPos{start.first.t, start.first.i, start.second};
  backup.SetConf(kApiKey, testsupport::BackupServer::ReplicaSetConf("rs0", {(*db)->Address(0)}, 0, startPos));

  e2e::TempDir dir;
  dir.Write("local.config", "apiKey=" + kApiKey + "\nmothership=" + backup.Address() + "\nhttps=false\n");
  e2e::Child agent({e2e::ProgramPath("agent")}, dir.path());
  ASSERT_TRUE(agent.WaitForStderr("New tail. RsId: rs0", 30s)) << agent.Stdout() << agent.Stderr();
  const auto firstTail = std::chrono::steady_clock::now();
  auto confFetches = [&] {
    size_t n = 0;
    for (const auto& r : backup.Requests()) n += r.Path.find("/conf/") != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(confFetches(), 1u);
  // A second replica set (the same server, from the same start) appears in
  // the configuration; the agent sees it at its next cycle, a minute on.
  auto twoSets = testsupport::BackupServer::ReplicaSetConf("rs0", {(*db)->Address(0)}, 0, startPos);
  twoSets["replicaSets"]["rs1"] =
      testsupport::BackupServer::ReplicaSetConf("rs1", {(*db)->Address(0)}, 0, startPos)["replicaSets"]["rs1"];
  backup.SetConf(kApiKey, twoSets);

  // 10,240 entries of 1 KiB: exactly 10 MiB, so the first slice is cut
  // right after the last of them, and the next one has nothing to hold.
  std::vector<std::pair<vexno_test::Timestamp, int64_t>> written;
  for (int i = 0; i < 10240; ++i) {
    auto ts = (*db)->NextTimestamp();
    const auto h = static_cast<int64_t>(rng());
    (*db)->AppendOplog(EntryOfSize(ts, h, 1024));
    written.emplace_back(ts, h);
  }

  // The configuration re-fetch: once per cycle, and acted on.
  ASSERT_TRUE(agent.WaitForStderr("New tail. RsId: rs1", 90s)) << agent.Stderr().substr(0, 4000);
  EXPECT_GE(std::chrono::steady_clock::now() - firstTail, 55s) << "the configuration was read again before a cycle's wait";
  EXPECT_EQ(confFetches(), 2u);

  auto oplogSlices = [&] {
    std::vector<testsupport::ReceivedSlice> out;
    for (auto& s : backup.Slices())
      if (s.Kind == testsupport::SliceKind::Oplog && !s.Values.empty() && s.Values[0] == "rs0") out.push_back(s);
    return out;
  };
  ASSERT_TRUE(backup.WaitFor([&](testsupport::BackupServer&) { return oplogSlices().size() >= 2; }, 90s))
      << agent.Stderr().substr(0, 4000);
  EXPECT_TRUE(agent.Running());
  agent.Stop(SIGKILL);

  auto slices = oplogSlices();
  // The size cut: every entry, exactly 10 MiB, bounded by the start.
  const auto& full = slices[0];
  EXPECT_FALSE(full.Rejected) << full.RejectReason;
  EXPECT_EQ(full.UncompressedBytes, 10485760u);
  EXPECT_LT(full.CompressedBytes, full.UncompressedBytes / 10);
  std::string startText = std::to_string(startPos.T) + ":" + std::to_string(startPos.I);
  ASSERT_EQ(full.Values.size(), 6u);
  EXPECT_EQ(full.Values[0], "rs0");
  EXPECT_EQ(full.Values[1], startText);
  EXPECT_EQ(full.Values[4], "10240");
  EXPECT_EQ(full.Values[5], "10485760");
  EXPECT_EQ(full.Encoding, "snappy");
  ASSERT_EQ(full.Docs.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    auto ts = full.Docs[i].GetLast("ts")->AsTimestamp();
    ASSERT_EQ(ts.value, written[i].first.Value()) << i;
    ASSERT_EQ(full.Docs[i].GetLast("h")->AsInt64(), written[i].second) << i;
  }
  std::string lastText = std::to_string(written.back().first.t) + ":" + std::to_string(written.back().first.i);
  EXPECT_EQ(full.Values[2], lastText);
  EXPECT_EQ(full.Values[3], std::to_string(written.back().second));

  // The age cut: no entries, bounded on both sides by the last entry.
  const auto& idle = slices[1];
  EXPECT_FALSE(idle.Rejected) << idle.RejectReason;
  EXPECT_TRUE(idle.Docs.empty());
  EXPECT_EQ(idle.Values[1], lastText);
  EXPECT_EQ(idle.Values[2], lastText);
  EXPECT_EQ(idle.Values[3], std::to_string(written.back().second));
  EXPECT_EQ(idle.Values[4], "0");
  EXPECT_EQ(idle.Values[5], "0");
  EXPECT_EQ(idle.CompressedBytes, 1u);

  // Each upload is announced on standard error with its bounds.
  auto position = [](uint32_t t, uint32_t i, int64_t h) {
    return "{ts: " + std::to_string(t) + ":" + std::to_string(i) + " h: " + std::to_string(h) + "}";
  };
  const std::string last = position(written.back().first.t, written.back().first.i, written.back().second);
  for (const auto& line : {"Pushing oplog slice. " + position(startPos.T, startPos.I, startPos.Hash) + " -> " + last +
                               " Num docs: 10240\n",
                           "Pushing oplog slice. " + last + " -> " + last + " Num docs: 0\n"}) {
    EXPECT_NE(agent.Stderr().find(line), std::string::npos) << line;
  }

  // Secrets: the key never appears in what the agent printed or shipped.
  EXPECT_EQ(agent.Stdout().find(kApiKey), std::string::npos);
  EXPECT_EQ(agent.Stderr().find(kApiKey), std::string::npos);
  for (const auto& log : backup.Logs()) EXPECT_EQ((log.Message + log.Throwable).find(kApiKey), std::string::npos);
  EXPECT_EQ(agent.Stdout(), "Starting backup agent version v20130701.2\n");
}

}  // namespace
