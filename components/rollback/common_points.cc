/*
 * Walks the candidate positions in list order and sends the backup server at most one report per
 * run. NewCommonPoints takes the session and the candidates up front; Run then does the clean-up
 * around run, which asks OplogExists about each point. A lookup that fails ends the pass with no
 * report, so an unreadable oplog is not taken for a missing position.
 */
#include "components/rollback/common_points.h"

#include "components/logger/logger.h"

namespace rollback {

std::expected<bool, scrivel::Error> OplogExists(const vexno::Collection& oplogColl, const slice::OplogID& queryOplog) {
  auto entry = oplogColl.Find(queryOplog.Query()).OplogReplay().One();
  if (!entry) {
    if (vexno::IsNotFound(entry.error())) return false;
    return std::unexpected(scrivel::NewStackError("Error querying the oplog. Err: %v", entry.error()));
  }
  // The query can return a later entry when the wanted one has left the oplog, so finding
  // something is not enough.
  return queryOplog.Matches(slice::GetOplogID(*entry));
}

CommonPoints::CommonPoints(conf::ReplicablePtr source, vexno::Session session, std::shared_ptr<RBMothership> mothership,
                           scrivel::Logger logger, std::vector<slice::OplogIDPtr> points)
    : testPoints_(std::move(points)),
      mothership_(std::move(mothership)),
      session_(std::move(session)),
      source_(std::move(source)),
      logger_(std::move(logger)) {}

std::expected<std::shared_ptr<CommonPoints>, scrivel::Error> CommonPoints::NewCommonPoints(
    conf::ReplicablePtr vexno, std::shared_ptr<RBMothership> mothership, scrivel::AppenderPtr shipper) {
  ASSIGN_OR_WRAP(vexno::Session session, vexno->Dial(), "Error dialing to vexno. Err %v");
  auto logger = logger::DefaultLogger(scrivel::Sprintf("agent.commonPoints.%v", vexno->ClusterId()), std::move(shipper));
  std::vector<slice::OplogIDPtr> points;
  // With no list in the state the points stay empty, and run goes straight to the resync report.
  if (vexno->State()->CommonPoints) points = *vexno->State()->CommonPoints;
  auto task = std::shared_ptr<CommonPoints>(
      new CommonPoints(vexno, std::move(session), std::move(mothership), std::move(logger), std::move(points)));
  task->logger_.Logf(scrivel::Level::Info, "Starting a common points test. RsId: %v Test Points: %v",
                     vexno->ClusterId(), task->testPoints_);
  return task;
}

bool CommonPoints::IsAlive() const { return stop_.IsAlive(); }

void CommonPoints::Kill() { stop_.Kill(); }

scrivel::Error CommonPoints::Run() {
  // Every return path of run passes through here, and the session is closed before IsAlive turns
  // false.
  scrivel::Error err = run();
  session_.Close();
  Kill();
  return err;
}

scrivel::Error CommonPoints::run() {
  auto coll = source_->Oplog(session_);
  if (!coll) {
    logger_.Stackf(scrivel::Level::Error, coll.error(), "Cannot find oplog collection.");
    return coll.error();
  }
  const std::string rsId = source_->ClusterId();
  for (const auto& point : testPoints_) {
    auto exists = OplogExists(*coll, *point);
    if (!exists) {
      logger_.Stackf(scrivel::Level::Warn, exists.error(), "Error testing for oplog ID existence.");
      return exists.error();
    }
    if (*exists) {
      scrivel::Error err = mothership_->CommonPointFound(rsId, *point);
      if (!err.ok()) {
        logger_.Logf(scrivel::Level::Warn, "Failed to communicate a successfully found common point: %v Err: %v",
                     *point, err);
      }
      // Returns even if the report failed: with points A, B, C and A gone but B present, C is
      // never queried and no resync is requested.
      return err;
    }
  }
  scrivel::Error err = mothership_->ResyncRequired(rsId);
  if (!err.ok()) logger_.Logf(scrivel::Level::Warn, "Failed to communicate a resync required. Err: %v", err);
  return err;
}

}  // namespace rollback
