// CommonPoints: after a rollback, finds the first candidate position that
// still exists in the source's oplog and reports it (CommonPointFound), or
// reports that a new initial sync is required (ResyncRequired). One pass,
// then the task ends.
//
// Threads: NewCommonPoints runs on the supervisor thread; Run on the
// test's own thread. IsAlive and Kill may be called from any thread. Kill
// does not shorten a running test: Run never looks at the flag and marks
// the task stopped when it ends. The session belongs to the test; Run
// closes it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "components/conf/conf.h"
#include "components/slice/oplog_id.h"
#include "scrivel/error.h"
#include "scrivel/logger.h"
#include "scrivel/task.h"
#include "vexno/session.h"

namespace rollback {

// The backup-server client as the common-point test sees it.
class RBMothership {
 public:
  virtual ~RBMothership() = default;
  virtual scrivel::Error CommonPointFound(const std::string& replicaSet, const slice::OplogID& oplogID) = 0;
  virtual scrivel::Error ResyncRequired(const std::string& replicaSet) = 0;
  virtual scrivel::Error UnknownOplogID(const std::string& replicaSet) = 0;
};

// Whether the oplog entry at `queryOplog` exists: the first entry at or
// after its timestamp has that timestamp and a matching hash.
[[nodiscard]] std::expected<bool, scrivel::Error> OplogExists(const vexno::Collection& oplogColl, const slice::OplogID& queryOplog);

class CommonPoints {
 public:
  // Dials the source and logs the start. `shipper` receives the records of
  // level info and above (the backup-server client).
  [[nodiscard]] static std::expected<std::shared_ptr<CommonPoints>, scrivel::Error> NewCommonPoints(
      conf::ReplicablePtr vexno, std::shared_ptr<RBMothership> mothership, scrivel::AppenderPtr shipper);

  bool IsAlive() const;
  void Kill();
  // The test's body. REQUIRES: called once. Returns the error it ended with
  // (already logged).
  scrivel::Error Run();

 private:
  CommonPoints(conf::ReplicablePtr source, vexno::Session session, std::shared_ptr<RBMothership> mothership,
               scrivel::Logger logger, std::vector<slice::OplogIDPtr> points);
  scrivel::Error run();

  scrivel::StopFlag stop_;
  std::vector<slice::OplogIDPtr> testPoints_;
  std::shared_ptr<RBMothership> mothership_;
  vexno::Session session_;
  conf::ReplicablePtr source_;
  scrivel::Logger logger_;
};

}  // namespace rollback
