// The supervisor: fetches the configuration every cycle, drops tasks that
// have ended, stops tasks whose backup source has left the configuration,
// and lets one manager per kind of task start, keep or stop that task for
// each backup source.
//
// Threads: Run, RunCycle and the managers run on the supervisor thread
// only; the registries are touched by no other thread. Tasks run on their
// own threads and are reached only through Process (IsAlive, Kill).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "components/clustershot/clustershot.h"
#include "components/conf/conf.h"
#include "components/missing/missing_docs.h"
#include "components/mothership/mothership.h"
#include "components/oplog/tail.h"
#include "components/rollback/common_points.h"
#include "components/sync/sync.h"
#include "scrivel/logger.h"

namespace agent {

// A supervised task as the supervisor sees it.
class Process {
 public:
  virtual ~Process() = default;
  // True while the task has neither been told to stop nor ended its work.
  virtual bool IsAlive() = 0;
  // Tells the task to stop; returns at once.
  virtual void Kill() = 0;
  // Waits until the task's threads have ended (tests and tooling only; the
  // supervisor itself never waits for a task).
  virtual void Join() = 0;
  // True once the task's threads have ended.
  virtual bool Ended() = 0;
};

using Registry = std::map<std::string, std::shared_ptr<Process>>;

struct AgentOptions {
  std::chrono::milliseconds cycle{60000};  // wait after every cycle
  oplog::TailOptions tail;                 // slice sizes and periods of new tails
  initsync::SyncOptions sync;              // slice sizes and age of new syncs
  clustershot::ClustershotOptions clustershot;  // lock wait of new cluster snapshots
  missing::MissingDocsOptions fetch;            // slice bounds of new fetches
};

// What the tail manager reads of a sync started in this cycle.
struct StartedSync {
  slice::OplogIDPtr Start;  // none when the sync recorded no start
};

class Agent {
 public:
  Agent(std::shared_ptr<mothership::Mothership> client, scrivel::Logger logger, AgentOptions options = {});

  // The endless cycle. Never returns.
  [[noreturn]] void Run();
  // One cycle without the wait that follows it.
  void RunCycle();

  void removeDead();
  void killMissing(const conf::Conf& conf);
  void manageReplicaSets(const conf::Conf& conf);

  // Starts a sync of `source` when its state asks for one (RunSync) and no
  // sync of its id is registered; never stops one. Returns the sync started
  // in this call (null when none) or NewSync's error.
  [[nodiscard]] std::expected<std::shared_ptr<initsync::Sync>, scrivel::Error> manageSync(const conf::ReplicablePtr& source);
  // Stops the source's fetch when RunFetch is off; otherwise starts one
  // unless one is alive. Returns the failure of a new fetch's constructor.
  scrivel::Error manageFetch(const conf::ReplicablePtr& source);
  scrivel::Error manageTail(const conf::ReplicablePtr& source, const StartedSync* sync);
  scrivel::Error manageCommonPoints(const conf::ReplicablePtr& source);
  // Once per primary cycle, after manageReplicaSets: manageClustershot for
  // every cluster, in order (its failures are logged there).
  void manageClusters(const conf::Conf& instructions);
  // Starts a snapshot of `cluster` when it asks for one and none of its id
  // is registered; a failed start is logged and returned.
  scrivel::Error manageClustershot(const conf::Cluster& cluster);

  // Tooling: stops every task started so far (replaced ones included) and
  // waits for their threads.
  void KillAllAndJoin();

  Registry tails;
  Registry syncs;
  Registry fetches;
  Registry clustershots;
  Registry commonPoints;

 private:
  // Registers `task` in `registry` under `id`, replacing any entry there.
  void startTask(Registry& registry, const std::string& id, std::shared_ptr<Process> task);
  // Registers `task` under `id` in tails and runs its TailOplog from `from`
  // on its own thread.
  void startTail(const std::string& id, std::shared_ptr<oplog::Tail> task, slice::OplogID from,
                 slicer::SliceConsumer consumer);
  // Registers `task` under `id` in commonPoints and runs it on its own thread.
  void startCommonPoints(const std::string& id, std::shared_ptr<rollback::CommonPoints> task);
  // Registers `task` under `id` in syncs and runs it on its own thread.
  void startSync(const std::string& id, std::shared_ptr<initsync::Sync> task);
  // Registers `task` under `id` in fetches and runs it on its own thread.
  void startFetch(const std::string& id, std::shared_ptr<missing::MissingDocs> task);
  // Registers `task` under `id` in clustershots and runs it on its own thread.
  void startClustershot(const std::string& id, std::shared_ptr<clustershot::Clustershot> task);
  // The client as an oplog tail and a common-point test see it.
  std::shared_ptr<oplog::OTMothership> tailView() const;
  std::shared_ptr<rollback::RBMothership> commonPointsView() const;
  // The client as a cluster snapshot sees it.
  std::shared_ptr<clustershot::CSMothership> clustershotView() const;

  std::shared_ptr<mothership::Mothership> client_;
  scrivel::Logger logger_;
  AgentOptions options_;
  // Every task started whose threads have not ended yet; pruned at each
  // start, so it stays as small as the set of running tasks.
  std::vector<std::shared_ptr<Process>> running_;
};

}  // namespace agent
