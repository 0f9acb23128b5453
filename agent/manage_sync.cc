// The supervisor's sync manager.
#include "agent/agent.h"

namespace agent {

std::expected<std::shared_ptr<initsync::Sync>, scrivel::Error> Agent::manageSync(const conf::ReplicablePtr& source) {
  if (!source->State()->RunSync) return nullptr;
  const std::string id = source->ClusterId();
  // Dead entries went at the start of this cycle: an entry here is a sync
  // that was still running then, and a running sync is never started twice.
  if (syncs.contains(id)) return nullptr;
  ASSIGN_OR_RETURN(auto sync, initsync::Sync::NewSync(source, client_, options_.sync));
  startSync(id, sync);
  return sync;
}

}  // namespace agent
