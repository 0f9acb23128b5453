// Tail: follows one backup source's oplog from a start position and hands
// every later entry to a slicer, whose upload thread gives each finished
// slice to the oplog slice consumer. Once an hour (tokenPeriod) it writes
// a no-op token entry into the same oplog.
//
// Threads: NewTail runs on the supervisor thread. TailOplog is the tail's
// own thread (the "cursor thread"); it starts the slicer's two threads and
// the token thread and ends them all before it returns. IsAlive and Kill
// may be called from any thread; Kill only sets the stop flag and returns.
// The session is shared by the cursor and token threads and closed only
// after the token thread has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "components/conf/conf.h"
#include "components/slice/oplog_id.h"
#include "components/slicer/channel.h"
#include "components/slicer/slicer.h"
#include "scrivel/error.h"
#include "scrivel/logger.h"
#include "scrivel/task.h"
#include "vexno/session.h"

namespace oplog {

// The backup-server client as the tail sees it.
class OTMothership {
 public:
  virtual ~OTMothership() = default;
  virtual scrivel::Error ResyncRequired(const std::string& replicaSet) = 0;
  virtual scrivel::Error UnknownOplogID(const std::string& replicaSet) = 0;
};

// The error of a failed start check.
struct RollbackError : scrivel::ErrorDetail {
  slice::OplogID Expected;
  slice::OplogID Received;  // zero when no entry was read
};

// "Oplog didn't match. Expected: %v Received: %v", carrying the positions
// (read them back with err.Detail<RollbackError>()).
scrivel::Error NewRollbackError(const slice::OplogID& expected, const slice::OplogID& received);

struct TailOptions {
  int64_t minSliceSize = 10485760;
  int64_t maxSliceSize = 15728640;
  std::chrono::milliseconds maxPeriod{60000};     // slice age
  std::chrono::milliseconds tokenPeriod{3600000};  // hourly token
  std::chrono::milliseconds readWait{1000};       // await-data wait per read
  // The cursor thread fills the slicer's open slice itself (the slicer's
  // direct path); false hands entries over through its input queue, as the
  // sync and the fetch do (kept for side-by-side measurement).
  bool fillDirectly = true;
  // Following a source that writes steadily, each read would bring back
  // only what was written since the last one: a round trip per handful of
  // entries, thousands a second, each costing the agent and the source
  // more than its entries. While the batches stay under followBatch
  // entries, the tail asks the server for the next one at most once every
  // followPace; a batch of followBatch entries or more (a backlog) lifts
  // the pause at once. Zero: no pause.
  std::chrono::milliseconds followPace{10};
  int64_t followBatch = 1000;
};

class Tail : public std::enable_shared_from_this<Tail> {
 public:
  // Dials the source and logs "New tail. RsId: %v". `shipper` receives the
  // records of level info and above (the backup-server client).
  static std::expected<std::shared_ptr<Tail>, scrivel::Error> NewTail(conf::ReplicablePtr source,
                                                                      std::shared_ptr<OTMothership> mothership,
                                                                      scrivel::AppenderPtr shipper,
                                                                      TailOptions options = {});
  ~Tail();

  bool IsAlive() const;
  void Kill();
  // Kill, then wait until TailOplog has put its terminal error (a rollback
  // or a cursor error) or closed `exited` in its clean-up; returns that
  // error, or no error. The token thread, the session and an upload under
  // way may still be finishing when it returns: join the thread that runs
  // TailOplog to wait for those.
  scrivel::Error KillAndWait();

  // The tail's work. REQUIRES: called once, on the tail's own thread.
  // Returns the position of the last entry handed on (the start when none
  // was) and the error it ended with.
  std::pair<slice::OplogID, scrivel::Error> TailOplog(slice::OplogID start, slicer::SliceConsumer consumer);

  // Writes one token entry; run by the token thread.
  void insertOplogToken();

  const scrivel::Logger& logger() const { return logger_; }
  const conf::ReplicablePtr& source() const { return source_; }

 private:
  Tail(conf::ReplicablePtr source, vexno::Session session, std::shared_ptr<OTMothership> mothership,
       scrivel::Logger logger, TailOptions options);
  std::pair<slice::OplogID, scrivel::Error> run(slice::OplogID start, slicer::Slicer* sl);

  conf::ReplicablePtr source_;
  scrivel::StopFlag shutdown_;
  vexno::Session session_;
  std::shared_ptr<OTMothership> mothership_;
  TailOptions options_;
  slicer::Channel<scrivel::Error> exited_;
  scrivel::Logger logger_;
};

}  // namespace oplog
