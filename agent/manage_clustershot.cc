// The supervisor's cluster-snapshot managers.
#include "agent/agent.h"

namespace agent {

void Agent::manageClusters(const conf::Conf& instructions) {
  for (const auto& cluster : instructions.Clusters) {
    // A failure has been logged by manageClustershot; the next primary
    // cycle tries again while the configuration still asks.
    (void)manageClustershot(*cluster);
  }
}

scrivel::Error Agent::manageClustershot(const conf::Cluster& cluster) {
  if (!cluster.SyncPointRequired) return scrivel::Error();
  // An entry here was alive when removeDead ran at the start of this cycle;
  // one that has ended since is replaced in the next primary cycle.
  if (clustershots.contains(cluster.Id)) return scrivel::Error();
  auto task = clustershot::Clustershot::NewClustershot(cluster.Id, cluster.VexnoEsses, cluster.Configs,
                                                       cluster.Shards, clustershotView(), options_.clustershot);
  if (!task) {
    // The error may quote the backup server's reply, which can repeat the
    // API key.
    return logger_.Errorf(scrivel::Level::Error, "Failed to take a clustershot. ClusterId: %v Err: %v", cluster.Id,
                          client_->MaskApiKey(scrivel::Sprintf("%v", task.error())));
  }
  startClustershot(cluster.Id, std::move(*task));
  return scrivel::Error();
}

}  // namespace agent
