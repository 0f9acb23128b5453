// The supervisor's common-point test manager.
#include "agent/agent.h"

namespace agent {

scrivel::Error Agent::manageCommonPoints(const conf::ReplicablePtr& source) {
  if (!source->State()->TestCommonPoints) return scrivel::Error();
  const std::string id = source->ClusterId();
  // Presence alone blocks a new test; IsAlive is not asked, so the entry must first leave the map.
  if (commonPoints.contains(id)) {
    logger_.Logf(scrivel::Level::Warn, "Common points task is still running.");
    return scrivel::Error();
  }
  // A constructor error returns here, before startCommonPoints is reached.
  ASSIGN_OR_RETURN(auto task, rollback::CommonPoints::NewCommonPoints(source, commonPointsView(), client_));
  startCommonPoints(id, std::move(task));
  return scrivel::Error();
}

}  // namespace agent
