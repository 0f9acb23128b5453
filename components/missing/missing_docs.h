// MissingDocs: the missing-document fetch of one backup source.
//
// After an initial sync the backup server can name documents of that sync
// that the agent is to read again. NewMissingDocs dials the source, notes
// its newest oplog position, registers the fetch with the backup server and
// decodes the list that comes back. Run then reads the listed documents one
// by one, by "_id", streams each namespace's documents through a slicer of
// their own whose slices are uploaded as they are cut, and finally reports
// the newest oplog position as the fetch's end.
//
// Ids that can no longer be found (deleted since the server made its list)
// are skipped and counted; an id that would make the selector {"_id": id}
// a query operator (a regular expression, or a document whose first key
// begins with "$") cannot be a stored "_id" and is skipped unqueried. Any
// other failed lookup fails the fetch: the end is never reported while a
// listed document that exists was not sent.
//
// Threads: NewMissingDocs runs on the caller's (supervisor's) thread. Run
// runs on the fetch's own thread; for the namespace being fetched, the
// slicer adds its batching and upload threads (the upload thread calls
// PushMissingDocsSlice and writes its record through the fetch's logger).
// IsAlive and Kill may be called from any thread; Kill only sets the stop
// flag, which Run reads before every document and before the end report.
// A lookup, an upload or the wait for a namespace's last slices under way
// is not interrupted. No slicer thread outlives fetchNS.
//
// Resources: the session opened by NewMissingDocs belongs to the fetch; Run
// closes it when it ends, whatever the end. Each namespace and the end
// report work on a copy of it, closed when they are done.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "components/conf/conf.h"
#include "components/missing/missing_list.h"
#include "components/mothership/mothership.h"
#include "components/slice/oplog_id.h"
#include "components/slicer/slicer.h"
#include "scrivel/error.h"
#include "scrivel/logger.h"
#include "scrivel/task.h"
#include "vexno/session.h"

namespace missing {

// Slice bounds of a fetch's slicers; the product uses the defaults, tests
// pass smaller ones.
struct MissingDocsOptions {
  int64_t minSliceSize = slicer::kMinSliceSize;
  int64_t maxSliceSize = slicer::kMaxSliceSize;
  std::chrono::nanoseconds sliceTimeout = slicer::kSliceTimeout;
};

class MissingDocs {
 public:
  static constexpr const char* kTypeName = "*missing.MissingDocs";

  // Builds the fetch for `source`, whose state gives the sync id
  // (MissingSyncId), and registers it with `client`. Fails with:
  //   "Error dialing to vexno. Err: %v"            the dial failed
  //   GetLastOplogTimestamp's error, unchanged
  //   PostMissingDocs' error, unchanged
  //   "Expected a `missingDocsId` string on the response object. Received: %v"
  //   "Expected a `missingDocs` byte slice on the response object. Received: %T"
  //   "Expected `missingDocs` to hold byte values. Index: %v Received: %v"
  //       (an element that is not a whole number from 0 to 255)
  //   decodeMissingDocsList's error, unchanged
  // A failure after the dial closes the session before returning. On
  // success logs "Starting fetch. RsId: %v Sync ID: %v Fetch ID: %v".
  [[nodiscard]] static std::expected<std::shared_ptr<MissingDocs>, scrivel::Error> NewMissingDocs(conf::ReplicablePtr source,
                                                                                    mothership::MothershipPtr client,
                                                                                    MissingDocsOptions options = {});
  ~MissingDocs();
  MissingDocs(const MissingDocs&) = delete;
  MissingDocs& operator=(const MissingDocs&) = delete;

  // The fetch's body: Fetch, then Finish. A failure is logged at error level
  // ("Failed to fetch docs. Err: %v" / "Failed to finish fetch. Err: %v")
  // and returned as the logged error. On every exit closes the session and
  // marks the fetch stopped. REQUIRES: called once, on the fetch's thread.
  scrivel::Error Run();
  // Fetches every namespace of the list, one after the other, stopping at
  // the first failure. A value that is no list fails with "Expected a list
  // of cargos. Received: %T".
  scrivel::Error Fetch();
  // Fetches the ids of one namespace, in list order, through a slicer of its
  // own, and returns once every slice of it has been uploaded, or with the
  // first failure: an invalid namespace (no dot, or an empty database or
  // collection name), ShutdownError, the slicer's first error (a failed
  // upload) or a failed lookup. On a stop or a failure the slicer's input is
  // closed and what was handed to it is still uploaded before this returns.
  scrivel::Error fetchNS(const std::string& ns, const vexno::Value& missingDocs);
  // Reads the newest oplog position and reports it as the fetch's end;
  // ShutdownError when the fetch was told to stop.
  scrivel::Error Finish();
  // A new stack-carrying "Shutdown called during fetch.".
  static scrivel::Error ShutdownError();

  // True until Kill or the end of Run.
  bool IsAlive() const { return stop_.IsAlive(); }
  // Tells the fetch to stop; returns at once.
  void Kill() { stop_.Kill(); }

  // What the backup-server client reads of the fetch.
  mothership::FetchView View() const { return {SyncId, TaskId, logger_}; }
  const scrivel::Logger& logger() const { return logger_; }

  const std::string SyncId;        // the sync whose documents are fetched
  const std::string TaskId;        // the fetch id ("missingDocsId")
  const slice::OplogIDPtr Start;   // the newest oplog position at construction

 private:
  MissingDocs(std::string syncId, std::string taskId, slice::OplogIDPtr start, MissingDocsList list,
              vexno::Session session, scrivel::Logger logger, conf::ReplicablePtr source,
              mothership::MothershipPtr client, MissingDocsOptions options);

  scrivel::StopFlag stop_;
  const MissingDocsList namespaceToObjIds_;
  vexno::Session session_;
  const scrivel::Logger logger_;
  const conf::ReplicablePtr source_;
  const mothership::MothershipPtr client_;
  const MissingDocsOptions options_;
};

}  // namespace missing
