// Sync: one initial sync of a backup source. The constructor (NewSync) dials
// the source's sync-eligible member, reads the newest oplog position there
// (the sync's start), describes the collections to copy (meta_info.h) and
// registers the sync with the backup server, which answers with the sync's
// id. Run then copies every document of every copied collection through a
// slicer per collection (uploaded as sync slices) and reports the newest
// oplog position after the copy as the sync's end.
//
// Copied: every collection of every non-empty database but "local", except
// the names beginning with "system." ("system.users" and "system.js" are
// copied all the same). Databases and collections go one after another, in
// byte order of name; a collection is done once its last slice has been
// uploaded.
//
// Threads: NewSync runs on the caller's thread (the supervisor's) and
// blocks for the whole registration. Run is the task's own thread; each
// collection's slicer runs its batching and upload threads beside it and
// ends them before syncCollection returns. IsAlive and Kill may be called
// from any thread; Kill only sets the stop flag, read by the copy before
// each database. RemoteId, Start, the source and the client never change
// after construction and are read from the upload threads too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "components/conf/conf.h"
#include "components/mothership/mothership.h"
#include "components/slice/oplog_id.h"
#include "components/slicer/slicer.h"
#include "scrivel/error.h"
#include "scrivel/logger.h"
#include "scrivel/task.h"
#include "vexno/session.h"

namespace initsync {

// Slice sizes and age of the collections' slicers (tests pass smaller ones).
struct SyncOptions {
  int64_t minSliceSize = slicer::kMinSliceSize;
  int64_t maxSliceSize = slicer::kMaxSliceSize;
  std::chrono::nanoseconds sliceTimeout = slicer::kSliceTimeout;
};

class Sync : public std::enable_shared_from_this<Sync> {
 public:
  // Fails, closing the session it opened, with a StackError:
  //   "Error getting a session. Err: %v"           the dial failed;
  //   "Error getting the oplog timestamp Err: %v"  the start position;
  //   "Error collecting meta info. Err: %v"        the meta information;
  //   "Error posting sync. Err: %v"                the registration.
  // The start position is read before the collections are described and
  // before the server learns of the sync. On success logs "New sync. RsId:
  // %v SyncId: %v Syncing from: %v" through the sync's logger (prefix
  // "agent.sync.<rsId>.<sync id hex>", shipping to `client`).
  [[nodiscard]] static std::expected<std::shared_ptr<Sync>, scrivel::Error> NewSync(conf::ReplicablePtr source,
                                                                      std::shared_ptr<mothership::Mothership> client,
                                                                      SyncOptions options = {});
  ~Sync();

  // True until Kill, or until Run has ended.
  bool IsAlive() const { return stop_.IsAlive(); }
  // Sets the stop flag; the copy ends before the next database. Returns at once.
  void Kill() { stop_.Kill(); }

  // The task's body: CopyAll, then End; logs "Error sending sync slices."
  // or "Error finishing sync." with the error, or "Finished sync.". On every
  // exit closes the session, then marks the sync stopped. Returns the error
  // it logged (the supervisor does not read it). REQUIRES: called once.
  scrivel::Error Run();

  // Copies all databases (the sync's "Sync" step: a member cannot share its
  // class's name). Works on a copy of the session. Errors:
  //   "Error getting database names. Err: %v";
  //   the collection listing's error unchanged;
  //   "Shutdown called during sync." (shutdownError) when the stop flag is
  //   found set before a database ("local" included);
  //   "Error syncing a collection. Namespace: `%v.%v` Err: %v" for the first
  //   collection that fails (the copy stops there).
  scrivel::Error CopyAll();

  // Copies one collection through a slicer of its own, each slice uploaded
  // with PushSyncSlice. Returns the slicer's first error (a failed upload,
  // a document it could not encode) or the cursor's error; either way the
  // slicer's input is closed and its threads have ended on return, so the
  // slices already handed on are uploaded first after a cursor error.
  scrivel::Error syncCollection(const vexno::Collection& coll);

  // Reads the end position on a copy of the session and reports it:
  //   "Error getting last oplog timestamp. Err: %v", "Error ending sync. Err: %v".
  scrivel::Error End();

  // A new "Shutdown called during sync." StackError.
  scrivel::Error shutdownError() const;

  const std::string& RsId() const { return view_.RsId; }
  const vexno::ObjectId& RemoteId() const { return view_.RemoteId; }
  slice::OplogIDPtr Start() const { return start_; }
  const scrivel::Logger& logger() const { return view_.Logger; }
  // What the client reads of this sync.
  const mothership::SyncView& view() const { return view_; }

 private:
  Sync(conf::ReplicablePtr source, std::shared_ptr<mothership::Mothership> client, vexno::Session session,
       slice::OplogIDPtr start, mothership::SyncView view, SyncOptions options);

  const conf::ReplicablePtr source_;
  const std::shared_ptr<mothership::Mothership> client_;
  vexno::Session session_;  // closed when Run ends
  const slice::OplogIDPtr start_;
  const mothership::SyncView view_;
  const SyncOptions options_;
  scrivel::StopFlag stop_;  // the sync's Shutdown flag
};

}  // namespace initsync
