#include "agent/agent.h"

#include <thread>

#include "scrivel/task.h"

namespace agent {

namespace {

// Runs a task's body on a thread of its own and exposes it as a Process.
// The thread is detached: the supervisor drops a task without waiting for
// it, so the end notice is shared with the thread rather than owned here.
template <class T>
class TaskProcess final : public Process {
 public:
  TaskProcess(std::shared_ptr<T> task, std::function<void()> body) : task_(std::move(task)) {
    std::thread([body = std::move(body), ended = ended_]() mutable {
      body();
      // Drop the body's references (the task, its consumer, the client)
      // before reporting the end, so that nothing of the task is still
      // being destroyed on this thread once Join has returned.
      body = nullptr;
      ended->Set();
    }).detach();
  }
  bool IsAlive() override { return task_->IsAlive(); }
  void Kill() override { task_->Kill(); }
  void Join() override { ended_->Wait(); }
  bool Ended() override { return ended_->IsSet(); }

 private:
  std::shared_ptr<T> task_;
  std::shared_ptr<scrivel::Ended> ended_ = std::make_shared<scrivel::Ended>();
};

// The client as the oplog tail and the common-point test see it.
class TaskViews final : public oplog::OTMothership, public rollback::RBMothership {
 public:
  explicit TaskViews(std::shared_ptr<mothership::Mothership> client) : client_(std::move(client)) {}
  scrivel::Error ResyncRequired(const std::string& rs) override { return client_->ResyncRequired(rs); }
  scrivel::Error UnknownOplogID(const std::string& rs) override { return client_->UnknownOplogID(rs); }
  scrivel::Error CommonPointFound(const std::string& rs, const slice::OplogID& id) override {
    return client_->CommonPointFound(rs, id);
  }

 private:
  std::shared_ptr<mothership::Mothership> client_;
};

// The client as the cluster snapshot sees it.
class ClustershotView final : public clustershot::CSMothership {
 public:
  explicit ClustershotView(std::shared_ptr<mothership::Mothership> client) : client_(std::move(client)) {}
  scrivel::Error Append(const scrivel::LogPtr& log) override { return client_->Append(log); }
  scrivel::Error BalancerUnstoppable(const clustershot::Clustershot& cs) override {
    return client_->BalancerUnstoppable(View(cs));
  }
  scrivel::Error FailedClustershot(const clustershot::Clustershot& cs, const std::vector<std::string>& f) override {
    return client_->FailedClustershot(View(cs), f);
  }
  scrivel::Error FinishClustershot(const clustershot::Clustershot& cs) override {
    return client_->FinishClustershot(View(cs));
  }
  std::expected<nlohmann::json, scrivel::Error> PostClustershot(const std::string& clusterId) override {
    return client_->PostClustershot(clusterId);
  }

 private:
  static mothership::ClustershotView View(const clustershot::Clustershot& cs) {
    return {cs.ClusterId, cs.Id, cs.Logger};
  }
  std::shared_ptr<mothership::Mothership> client_;
};

}  // namespace

Agent::Agent(std::shared_ptr<mothership::Mothership> client, scrivel::Logger logger, AgentOptions options)
    : client_(std::move(client)), logger_(std::move(logger)), options_(options) {}

void Agent::Run() {
  while (true) {
    RunCycle();
    std::this_thread::sleep_for(options_.cycle);
  }
}

void Agent::RunCycle() {
  auto conf = client_->GetConf();
  if (!conf) {
    logger_.Logf(scrivel::Level::Warn, "Error getting conf. Url: %v Err: %v", client_->MaskApiKey(client_->ConfUrl()),
                 conf.error());
    return;
  }
  logger_.Logf(scrivel::Level::Debug, "Conf call: %#v", **conf);
  if (!(*conf)->IsPrimary) {
    logger_.Logf(scrivel::Level::Info,
                 "Detected the possibility of another agent running.  Waiting a few minutes to make sure I'm the only "
                 "agent.");
    return;
  }
  removeDead();
  killMissing(**conf);
  manageReplicaSets(**conf);
  manageClusters(**conf);
}

void Agent::removeDead() {
  for (Registry* reg : {&tails, &syncs, &fetches, &clustershots, &commonPoints}) {
    std::erase_if(*reg, [](const auto& entry) { return !entry.second->IsAlive(); });
  }
}

void Agent::killMissing(const conf::Conf& conf) {
  for (Registry* reg : {&tails, &syncs, &fetches}) {
    for (auto& [id, task] : *reg)
      if (!conf.Contains(id)) task->Kill();
  }
}

void Agent::manageReplicaSets(const conf::Conf& conf) {
  for (const auto& source : conf.Replicables) {
    // Per source, in order: sync, fetch, tail, common points. The first
    // manager that fails ends this source's turn for the cycle.
    auto started = manageSync(source);
    if (!started) {
      logger_.Logf(scrivel::Level::Error, "Error starting syncs. RsId: %v Err: %v", source->ClusterId(),
                   started.error());
      continue;
    }
    // A sync started in this cycle hands its start to this source's tail.
    StartedSync startedSync;
    const StartedSync* sync = nullptr;
    if (*started) {
      startedSync.Start = (*started)->Start();
      sync = &startedSync;
    }
    if (scrivel::Error err = manageFetch(source); !err.ok()) {
      // A constructor's error may carry text from the backup server's reply.
      logger_.Logf(scrivel::Level::Error, "Error starting fetches. RsId: %v Err: %v", source->ClusterId(),
                   client_->MaskApiKey(scrivel::Sprintf("%v", err)));
      continue;
    }
    if (scrivel::Error err = manageTail(source, sync); !err.ok()) {
      logger_.Logf(scrivel::Level::Error, "Error starting tails. RsId: %v Err: %v", source->ClusterId(), err);
      continue;
    }
    if (scrivel::Error err = manageCommonPoints(source); !err.ok()) {
      logger_.Stackf(scrivel::Level::Error, err, "Error starting a common points task.");
    }
  }
}

void Agent::startTail(const std::string& id, std::shared_ptr<oplog::Tail> task, slice::OplogID from,
                      slicer::SliceConsumer consumer) {
  startTask(tails, id,
            std::make_shared<TaskProcess<oplog::Tail>>(task, [task, from, consumer = std::move(consumer)]() mutable {
              task->TailOplog(from, std::move(consumer));
            }));
}

void Agent::startCommonPoints(const std::string& id, std::shared_ptr<rollback::CommonPoints> task) {
  startTask(commonPoints, id, std::make_shared<TaskProcess<rollback::CommonPoints>>(task, [task] {
              // The test logs the error it ends with and reports to the backup server
              // itself; the supervisor has nothing more to do with it.
              (void)task->Run();
            }));
}

void Agent::startFetch(const std::string& id, std::shared_ptr<missing::MissingDocs> task) {
  startTask(fetches, id, std::make_shared<TaskProcess<missing::MissingDocs>>(task, [task] {
    // The fetch logs the error it ends with; nobody else reads it.
    (void)task->Run();
  }));
}

void Agent::startTask(Registry& registry, const std::string& id, std::shared_ptr<Process> task) {
  std::erase_if(running_, [](const std::shared_ptr<Process>& p) { return p->Ended(); });
  running_.push_back(task);
  registry[id] = std::move(task);
}

void Agent::startSync(const std::string& id, std::shared_ptr<initsync::Sync> task) {
  startTask(syncs, id, std::make_shared<TaskProcess<initsync::Sync>>(task, [task] {
    // The sync logs the error it ends with; nobody reads its result.
    (void)task->Run();
  }));
}

void Agent::startClustershot(const std::string& id, std::shared_ptr<clustershot::Clustershot> task) {
  startTask(clustershots, id, std::make_shared<TaskProcess<clustershot::Clustershot>>(task, [task] {
    // The snapshot logs its failures and reports them to the backup server
    // itself; nobody reads its result.
    (void)task->Run();
  }));
}

std::shared_ptr<oplog::OTMothership> Agent::tailView() const { return std::make_shared<TaskViews>(client_); }

std::shared_ptr<rollback::RBMothership> Agent::commonPointsView() const { return std::make_shared<TaskViews>(client_); }

std::shared_ptr<clustershot::CSMothership> Agent::clustershotView() const {
  return std::make_shared<ClustershotView>(client_);
}

void Agent::KillAllAndJoin() {
  for (auto& task : running_) task->Kill();
  for (auto& task : running_) task->Join();
  running_.clear();
}

}  // namespace agent
