// The supervisor's missing-document fetch manager.
#include "agent/agent.h"

namespace agent {

scrivel::Error Agent::manageFetch(const conf::ReplicablePtr& source) {
  const std::string id = source->ClusterId();
  auto it = fetches.find(id);
  const bool alive = it != fetches.end() && it->second->IsAlive();
  if (!source->State()->RunFetch) {
    // The entry stays until removeDead finds it stopped.
    if (alive) it->second->Kill();
    return scrivel::Error();
  }
  if (alive) return scrivel::Error();
  // A fetch that has ended is followed by a new one, registered afresh,
  // for as long as the configuration asks for it.
  ASSIGN_OR_RETURN(auto task, missing::MissingDocs::NewMissingDocs(source, client_, options_.fetch));
  startFetch(id, std::move(task));
  return scrivel::Error();
}

}  // namespace agent
