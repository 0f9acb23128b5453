// The supervisor in-process, over many short cycles, against the Vexno test
// server and the test backup server: tails that survive faults without
// losing or reordering an entry, the rollback road, not-primary cycles,
// sources leaving the configuration, and secrets kept out of every text.
#include "agent/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

#include "components/logger/logger.h"
#include "scrivel/mutex.h"
#include "tests/support/backup_server.h"
#include "tests/support/net.h"
#include "tests/support/vexno_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BackupServer;
using testsupport::Fault;
using testsupport::Position;

const std::string kApiKey = "k3y-Secret-0123456789";
const std::string kUser = "backup";
const std::string kPassword = "pw-Secret-9876543210";

// Everything the process writes on standard error during the tests, kept
// for the secrets scan.
class StderrCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-test-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  void TearDown() override {
    fflush(stderr);
    dup2(saved_, 2);
    std::string text = Read();
    EXPECT_EQ(text.find(kApiKey), std::string::npos) << "API key on standard error";
    EXPECT_EQ(text.find(kPassword), std::string::npos) << "password on standard error";
    EXPECT_NE(text.find("[agent."), std::string::npos) << "no log line captured";
    unlink(path_.c_str());
  }
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};
StderrCapture* gStderr = static_cast<StderrCapture*>(::testing::AddGlobalTestEnvironment(new StderrCapture));

Position Pos(const std::pair<vexno_test::Timestamp, int64_t>& p) { return {p.first.t, p.first.i, p.second}; }

// Entries get random hashes over the whole 64-bit range: configuration
// documents carry them as integer literals, read exactly.
int64_t RandomHash() {
  static std::mt19937_64 rng(std::random_device{}());
  return static_cast<int64_t>(rng());
}
// A hash that a double would round across a multiple of 2^14, so that the
// position would no longer match its own entry: 2^62 + 2^14 - 1.
constexpr int64_t kCrossingHash = (int64_t{1} << 62) + (int64_t{1} << 14) - 1;
std::string TimeFormat(const Position& p) { return std::to_string(p.T) + ":" + std::to_string(p.I); }

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexno_test::Options opts;
    opts.members = 3;
    opts.user = kUser;
    opts.password = kPassword;
    auto s = vexno_test::Server::Start(opts);
    ASSERT_TRUE(s.has_value()) << s.error();
    db = std::move(*s);
    ASSERT_EQ(backup.Start(), "");
    mothership::MothershipOptions mo;
    mo.RetryPause = 20ms;
    mo.RetryNotice = [this](const std::string& line) {
      scrivel::MutexLock l(mu);
      notices.push_back(line);
    };
    mo.ConfOptions.dialTimeout = 3s;
    auto c = mothership::Mothership::NewMothership(kApiKey, backup.Address(), "false", mo);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client = *c;
    agent::AgentOptions ao;
    ao.cycle = 100ms;
    ao.tail.maxPeriod = 300ms;
    ao.tail.readWait = 100ms;
    agent = std::make_unique<agent::Agent>(client, logger::DefaultLogger("agent", client), ao);
  }

  void TearDown() override {
    StopLoop();
    if (agent) {
      agent->KillAllAndJoin();
      agent.reset();
    }
    // Once every task has been joined, none of their threads still holds
    // the client.
    if (client) {
      EXPECT_EQ(client.use_count(), 1);
    }
    if (HasFailure()) {
      // The agent's own log lines tell what went wrong.
      std::string all = gStderr->Read(), text;
      std::istringstream lines(all);
      for (std::string line; std::getline(lines, line);)
        if (line.find(".debug] ") == std::string::npos || line.find("Pushing") != std::string::npos)
          text += line + "\n";
      size_t from = text.size() > 12000 ? text.size() - 12000 : 0;
      std::printf("---- standard error (tail) ----\n%s\n---- backup server: %s\n", text.substr(from).c_str(),
                  backup.GetSummary().String().c_str());
    }
    // Nothing the agent shipped or sent carries a password; the API key
    // travels only in request paths.
    for (const auto& log : backup.Logs()) {
      for (const auto* field : {&log.Message, &log.Throwable, &log.Logger}) {
        EXPECT_EQ(field->find(kApiKey), std::string::npos) << *field;
        EXPECT_EQ(field->find(kPassword), std::string::npos) << *field;
      }
    }
    for (const auto& r : backup.Requests()) {
      EXPECT_EQ(r.Body.find(kApiKey), std::string::npos);
      EXPECT_EQ(r.Body.find(kPassword), std::string::npos);
      EXPECT_EQ(r.Path.find(kPassword), std::string::npos);
    }
    for (const auto& n : Notices()) EXPECT_EQ(n.find(kApiKey), std::string::npos) << n;
  }

  nlohmann::ordered_json Conf(std::optional<Position> start, int required = 0) {
    auto doc = BackupServer::ReplicaSetConf("rs0", {db->Address(1)}, required, start);
    doc["replicaSets"]["rs0"]["auth"] = {{"username", kUser}, {"password", kPassword}};
    return doc;
  }

  std::vector<std::string> Notices() EXCLUDES(mu) {
    scrivel::MutexLock l(mu);
    return notices;
  }

  void StartLoop() {
    loop = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        agent->RunCycle();
        cycles++;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  void StopLoop() {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }
  // Waits for `n` more complete cycles.
  void Cycles(int n) {
    int target = cycles.load() + n;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (cycles.load() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }

  // The accepted oplog slices of rs0, in arrival order.
  std::vector<testsupport::ReceivedSlice> Accepted() {
    std::vector<testsupport::ReceivedSlice> out;
    for (auto& s : backup.Slices())
      if (s.Kind == testsupport::SliceKind::Oplog && !s.Rejected && s.Values[0] == "rs0") out.push_back(s);
    return out;
  }

  // Checks that the server holds exactly `written` after `start`, in order,
  // with every slice bounded below by the previous slice's last entry. Like
  // a live database, the source keeps writing meanwhile: a tail whose upload
  // failed ends only when it reads its next entry.
  void ExpectComplete(const Position& start, std::vector<Position>& written) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto hasLast = [&](BackupServer& b) {
      auto last = b.LastOplog("rs0");
      return last && last->T == written.back().T && last->I == written.back().I;
    };
    while (!backup.WaitFor(hasLast, 2s)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never got the last entry";
      written.push_back(Pos(db->AppendOplogEntry(std::nullopt, RandomHash())));
    }
    // Each slice must follow a position the server already holds (no gap).
    // A tail that ended by itself may still finish its last upload after
    // its successor started from the server's last position, so a slice may
    // repeat entries already held: they must be the same entries, in the
    // same places.
    std::vector<Position> got;
    const std::string from = TimeFormat(start);
    for (const auto& s : Accepted()) {
      size_t next = 0;
      if (s.Values[1] != from) {
        auto at = std::find_if(got.begin(), got.end(), [&](const Position& p) { return TimeFormat(p) == s.Values[1]; });
        ASSERT_NE(at, got.end()) << "gap: a slice follows " << s.Values[1] << ", which the server never got";
        next = static_cast<size_t>(at - got.begin()) + 1;
      }
      for (const auto& d : s.Docs) {
        auto ts = d.GetLast("ts")->AsTimestamp();
        Position p{ts.T(), ts.I(), d.GetLast("h")->AsInt64()};
        if (next < got.size()) {
          ASSERT_EQ(TimeFormat(got[next]), TimeFormat(p)) << "a repeated slice differs at " << next;
          ASSERT_EQ(got[next].Hash, p.Hash) << next;
        } else {
          got.push_back(p);
        }
        ++next;
      }
    }
    ASSERT_EQ(got.size(), written.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(TimeFormat(got[i]), TimeFormat(written[i])) << i;
      ASSERT_EQ(got[i].Hash, written[i].Hash) << i;
    }
  }

  std::unique_ptr<vexno_test::Server> db;
  BackupServer backup;
  std::shared_ptr<mothership::Mothership> client;
  std::unique_ptr<agent::Agent> agent;
  std::atomic<int> cycles{0};
  scrivel::Mutex mu;
  std::vector<std::string> notices GUARDED_BY(mu);
  std::jthread loop;  // last: its body uses the fields above
};

// Entries written while the backup server fails in every way it can: the
// server ends up with every entry, in order, without a gap or a repeat.
// The binary builds its supervisor with the default options: every task's
// slicer gets 10 MiB / 15 MiB slices cut after 60 s, the tail reads with
// 1-second waits and writes its token hourly.
TEST(AgentDefaults, EveryTaskSlicesWithTheProductValues) {
  using namespace std::chrono;
  const agent::AgentOptions o;
  struct Row {
    const char* task;
    int64_t min, max;
    nanoseconds age;
  };
  for (const Row& r : {Row{"tail", o.tail.minSliceSize, o.tail.maxSliceSize, o.tail.maxPeriod},
                       Row{"sync", o.sync.minSliceSize, o.sync.maxSliceSize, o.sync.sliceTimeout},
                       Row{"fetch", o.fetch.minSliceSize, o.fetch.maxSliceSize, o.fetch.sliceTimeout}}) {
    SCOPED_TRACE(r.task);
    EXPECT_EQ(r.min, 10485760);
    EXPECT_EQ(r.max, 15728640);
    EXPECT_EQ(r.age, seconds(60));
  }
  EXPECT_EQ(o.tail.readWait, seconds(1));
  EXPECT_EQ(o.tail.tokenPeriod, hours(1));
}

TEST_F(AgentTest, TailSurvivesBackupServerFaults) {
  Position start = Pos(db->AppendOplogEntry(std::nullopt, kCrossingHash));
  backup.SetConf(kApiKey, Conf(start));
  StartLoop();
  std::vector<Position> written;
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i) {
      written.push_back(Pos(db->AppendOplogEntry(std::nullopt, RandomHash())));
      if (i % 50 == 0) std::this_thread::sleep_for(5ms);
    }
  };
  write(200);
  // Uploads failing all five attempts.
  backup.AddFault(Fault::Closed("oplog/v2/slice", 10));
  write(200);
  Cycles(5);
  // A reply whose status is not OK, then an HTTP error page.
  backup.AddFault(Fault::StatusNotOk("oplog/v2/slice", "ERROR", "try later", 1));
  write(200);
  Cycles(5);
  backup.AddFault(Fault::WithBody("oplog/v2/slice", "<html>502</html>", 502, 2));
  write(200);
  Cycles(5);
  // The configuration fetch itself fails for a while.
  backup.AddFault(Fault::Closed("conf/v2", 3));
  write(200);
  ExpectComplete(start, written);
  {
    auto notices = Notices();
    ASSERT_GE(notices.size(), 5u);
    EXPECT_EQ(notices[0], "Failed pushing a oplog slice. Retry #1\n");
    EXPECT_EQ(notices[4], "Failed pushing a oplog slice. Retry #5\n");
  }
  // The registries belong to the supervisor thread: stop it before looking.
  StopLoop();
  EXPECT_TRUE(agent->tails.contains("rs0"));
}

TEST_F(AgentTest, TailSurvivesDatabaseFaults) {
  Position start = Pos(db->AppendOplogEntry(std::nullopt, RandomHash()));
  backup.SetConf(kApiKey, Conf(start));
  StartLoop();
  std::vector<Position> written;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 300; ++i) written.push_back(Pos(db->AppendOplogEntry(std::nullopt, RandomHash())));
    Cycles(3);
    if (round == 0) db->DropConnections();  // under the cursor
    if (round == 1) {
      db->StopMember(1);  // the member the configuration names
      Cycles(3);
      ASSERT_TRUE(db->RestartMember(1).has_value());
    }
    if (round == 2) {
      db->StopMember(db->Primary());
      db->SetPrimary(2);
    }
  }
  ExpectComplete(start, written);
}

// A rollback: the tail reports its unknown position; a configuration with
// candidates runs the common-point test; then tailing resumes.
TEST_F(AgentTest, RollbackRoad) {
  Position start = Pos(db->AppendOplogEntry(std::nullopt, RandomHash()));
  backup.SetConf(kApiKey, Conf(start));
  StartLoop();
  for (int i = 0; i < 49; ++i) db->AppendOplogEntry(std::nullopt, RandomHash());
  Position keep = Pos(db->AppendOplogEntry(std::nullopt, kCrossingHash));
  std::vector<Position> lost;
  for (int i = 0; i < 50; ++i) lost.push_back(Pos(db->AppendOplogEntry(std::nullopt, RandomHash())));
  ASSERT_TRUE(backup.WaitFor(
      [&](BackupServer& b) {
        auto l = b.LastOplog("rs0");
        return l && l->T == lost.back().T && l->I == lost.back().I;
      },
      30s));
  // A cycle that fetched its configuration before that upload was recorded
  // would restart a tail that dies now from the older position, which
  // still exists; the rollback comes once a later cycle has begun.
  auto confFetches = [](BackupServer& b) {
    size_t n = 0;
    for (const auto& r : b.Requests())
      if (r.Method == "GET" && r.Path.find("/backup/conf/v2/") == 0) ++n;
    return n;
  };
  const size_t fetched = confFetches(backup);
  ASSERT_TRUE(backup.WaitFor([&](BackupServer& b) { return confFetches(b) > fetched; }, 30s));
  // The primary rolls back past what the server holds.
  vexno_test::Timestamp keepTs{keep.T, keep.I};
  db->RollbackOplog(keepTs, {});
  for (int i = 0; i < 10; ++i) db->AppendOplogEntry(std::nullopt, RandomHash());
  auto unknownSent = [](BackupServer& b) {
    for (const auto& r : b.Requests())
      if (r.Method == "PUT" && r.Path.find("/backup/rollback/v2/unknownOplogID/") == 0 &&
          r.Path.ends_with("/rs0"))
        return true;
    return false;
  };
  ASSERT_TRUE(backup.WaitFor(unknownSent, 30s));

  // The server answers with candidates: the lost entry, then the kept one.
  auto doc = Conf(std::nullopt, 1);
  doc["replicaSets"]["rs0"]["commonPoints"] = nlohmann::ordered_json::array(
      {{{"ts", {{"t", lost.front().T}, {"i", lost.front().I}}}, {"h", lost.front().Hash}},
       {{"ts", {{"t", keep.T}, {"i", keep.I}}}, {"h", keep.Hash}}});
  backup.SetConf(kApiKey, doc);
  std::string found =
      "/backup/rollback/v2/commonPointFound/" + kApiKey + "/rs0/" + TimeFormat(keep) + "/" + std::to_string(keep.Hash);
  ASSERT_TRUE(backup.WaitFor(
      [&](BackupServer& b) {
        for (const auto& r : b.Requests())
          if (r.Method == "PUT" && r.Path == found) return true;
        return false;
      },
      30s))
      << [&] {
           std::string seen;
           for (const auto& r : backup.Requests())
             if (r.Path.find("rollback") != std::string::npos) seen += r.Method + " " + r.Path + "\n";
           return seen;
         }();
  Cycles(2);
  StopLoop();
  EXPECT_FALSE(agent->tails.contains("rs0") && agent->tails.at("rs0")->IsAlive());
  StartLoop();

  // Tailing resumes from the common point.
  backup.ClearRecords();
  auto resume = BackupServer::ReplicaSetConf("rs0", {db->Address(1)}, 0, keep);
  resume["replicaSets"]["rs0"]["auth"] = {{"username", kUser}, {"password", kPassword}};
  backup.SetConfText(kApiKey, resume.dump());
  ASSERT_TRUE(backup.WaitFor(
      [&](BackupServer&) {
        size_t n = 0;
        for (const auto& s : Accepted()) n += s.Docs.size();
        return n >= 10;
      },
      30s));
  auto slices = Accepted();
  ASSERT_FALSE(slices.empty());
  EXPECT_EQ(slices.front().Values[1], TimeFormat(keep));
}

TEST_F(AgentTest, NotPrimaryChangesNothingAndLeavingSourcesAreStopped) {
  Position start = Pos(db->AppendOplogEntry(std::nullopt, RandomHash()));
  backup.SetConf(kApiKey, Conf(start));
  StartLoop();
  Cycles(2);
  ASSERT_TRUE(agent->tails.contains("rs0"));
  // Not primary, and the source gone from the document: nothing changes.
  auto doc = Conf(start);
  doc["isPrimary"] = false;
  doc["replicaSets"] = nlohmann::ordered_json::object();
  backup.SetConf(kApiKey, doc);
  Cycles(3);
  StopLoop();
  ASSERT_TRUE(agent->tails.contains("rs0"));
  EXPECT_TRUE(agent->tails["rs0"]->IsAlive());
  // Primary again without the source: its tail is stopped, then removed.
  doc["isPrimary"] = true;
  backup.SetConf(kApiKey, doc);
  agent->RunCycle();
  ASSERT_TRUE(agent->tails.contains("rs0"));
  EXPECT_FALSE(agent->tails["rs0"]->IsAlive());
  agent->RunCycle();
  EXPECT_FALSE(agent->tails.contains("rs0"));
}

// The common-point manager: a source that cannot be dialed is logged with
// the error below the message and nothing is registered; a test still
// running keeps a second one from starting, with one warn record per cycle.
TEST_F(AgentTest, CommonPointsManager) {
  Position point = Pos(db->AppendOplogEntry(std::nullopt, RandomHash()));
  auto withPoints = [&](nlohmann::ordered_json doc) {
    doc["replicaSets"]["rs0"]["commonPoints"] =
        nlohmann::ordered_json::array({{{"ts", {{"t", point.T}, {"i", point.I}}}, {"h", point.Hash}}});
    return doc;
  };
  auto shipped = [&](const std::string& level, const std::string& message) {
    std::vector<testsupport::ShippedLog> out;
    for (const auto& log : backup.Logs())
      if (log.Logger == "agent" && log.Level == level && log.Message == message) out.push_back(log);
    return out;
  };

  backup.SetConf(kApiKey, withPoints(BackupServer::ReplicaSetConf(
                              "rs0", {"127.0.0.1:" + std::to_string(testsupport::ClosedPort())}, 1)));
  agent->RunCycle();
  EXPECT_FALSE(agent->commonPoints.contains("rs0"));
  auto failed = shipped("error", "Error starting a common points task.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Throwable.rfind("Error dialing to vexno. Err Error dialing to replica set. RsId: rs0 ", 0), 0u)
      << failed[0].Throwable;

  // The candidate query is held back, so the test stays on it.
  backup.SetConf(kApiKey, withPoints(Conf(std::nullopt, 1)));
  db->DelayCommand("find", 5s);
  agent->RunCycle();
  ASSERT_TRUE(agent->commonPoints.contains("rs0"));
  agent->RunCycle();
  agent->RunCycle();
  ASSERT_TRUE(agent->commonPoints.at("rs0")->IsAlive()) << "the test ended before the cycles: nothing was checked";
  EXPECT_EQ(shipped("warn", "Common points task is still running.").size(), 2u);
  db->DelayCommand("find", 0ms);
}

TEST_F(AgentTest, MissingStartPositionIsReported) {
  backup.SetConf(kApiKey, Conf(std::nullopt));
  agent->RunCycle();
  EXPECT_FALSE(agent->tails.contains("rs0"));
  bool logged = false;
  for (const auto& log : backup.Logs()) {
    if (log.Message.rfind("Error starting tails. RsId: rs0 Err: Nil oplog start. RsId: rs0 Sync nil? true State: ", 0) == 0)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
