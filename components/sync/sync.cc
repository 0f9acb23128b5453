/*
 * Starts, runs and ends an initial sync of one backup source. NewSync dials the source, posts the
 * oplog position and the collection descriptions, and builds the Sync that owns the session from
 * then on. Run copies each collection through a slicer whose callback uploads the slices, then
 * sends the oplog's newest position to end the sync. CopyAll and End work on copies of the
 * session, and Run closes the session itself after both. A failure skips the remaining steps, yet
 * Run still closes the session and calls Kill.
 */
#include "components/sync/sync.h"

#include "components/logger/logger.h"
#include "components/slicer/compressor.h"
#include "components/sync/last_oplog.h"
#include "components/sync/meta_info.h"

namespace initsync {

namespace {

// Closes a session on every exit of a scope.
class SessionCloser {
 public:
  explicit SessionCloser(vexno::Session& s) : s_(&s) {}
  ~SessionCloser() {
    if (s_) s_->Close();
  }
  // Keeps the session open after all.
  void Release() { s_ = nullptr; }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  vexno::Session* s_;
};

}  // namespace

Sync::Sync(conf::ReplicablePtr source, std::shared_ptr<mothership::Mothership> client, vexno::Session session,
           slice::OplogIDPtr start, mothership::SyncView view, SyncOptions options)
    : source_(std::move(source)),
      client_(std::move(client)),
      session_(std::move(session)),
      start_(std::move(start)),
      view_(std::move(view)),
      options_(options) {}

// A sync that was never run has its session closed here; after Run this is a second Close on the
// same session.
Sync::~Sync() { session_.Close(); }

std::expected<std::shared_ptr<Sync>, scrivel::Error> Sync::NewSync(conf::ReplicablePtr source,
                                                                  std::shared_ptr<mothership::Mothership> client,
                                                                  SyncOptions options) {
  ASSIGN_OR_WRAP(vexno::Session session, source->DialSyncEligible(), "Error getting a session. Err: %v");
  // Closed on every failure below; handed to the sync on success.
  SessionCloser closer(session);
  // Read before the collections are described and copied, so writes made meanwhile lie after this
  // position in the oplog.
  ASSIGN_OR_WRAP(slice::OplogIDPtr start, GetLastOplogTimestamp(session, *source),
                 "Error getting the oplog timestamp Err: %v");
  ASSIGN_OR_WRAP(mothership::BodyObject meta, allMetaInfo(session), "Error collecting meta info. Err: %v");
  // Taken now because source is moved into the sync below, while the log line after that still
  // needs the id.
  const std::string rsId = source->ClusterId();
  ASSIGN_OR_WRAP(vexno::ObjectId id, client->PostSync(rsId, *start, meta), "Error posting sync. Err: %v");

  mothership::SyncView view{rsId, id, *start,
                            logger::DefaultLogger(scrivel::Sprintf("agent.sync.%v.%v", rsId, id.Hex()), client)};
  // The sync takes the session over in the next statement; without this the closer would close the
  // moved-from local on return.
  closer.Release();
  auto sync = std::shared_ptr<Sync>(
      new Sync(std::move(source), std::move(client), std::move(session), start, std::move(view), options));
  sync->logger().Logf(scrivel::Level::Info, "New sync. RsId: %v SyncId: %v Syncing from: %v", rsId, id,
                      sync->session_.LiveServers());
  return sync;
}

// End is tried only when CopyAll succeeded, so a sync that failed or was shut down is not reported
// as ended. The error returned is that of the step that failed.
scrivel::Error Sync::Run() {
  scrivel::Error err = CopyAll();
  if (!err.ok()) {
    view_.Logger.Stackf(scrivel::Level::Error, err, "Error sending sync slices.");
  } else if (err = End(); !err.ok()) {
    view_.Logger.Stackf(scrivel::Level::Error, err, "Error finishing sync.");
  } else {
    view_.Logger.Logf(scrivel::Level::Info, "Finished sync.");
  }
  session_.Close();
  Kill();
  return err;
}

scrivel::Error Sync::CopyAll() {
  vexno::Session copy = session_.Copy();
  SessionCloser closer(copy);
  ASSIGN_OR_WRAP(auto dbNames, copy.DatabaseNames(), "Error getting database names. Err: %v");
  for (const auto& dbName : dbNames) {
    // Tested before each database; this test does not interrupt the collections of a database
    // already begun.
    if (!IsAlive()) return shutdownError();
    if (dbName == "local") continue;
    vexno::Database db = copy.DB(dbName);
    ASSIGN_OR_RETURN(auto collNames, db.CollectionNames());
    for (const auto& collName : collNames) {
      if (!IsCopiedCollection(collName)) continue;
      if (scrivel::Error err = syncCollection(db.C(collName)); !err.ok())
        return scrivel::NewStackError("Error syncing a collection. Namespace: `%v.%v` Err: %v", dbName, collName, err);
    }
  }
  return scrivel::Error();
}

scrivel::Error Sync::syncCollection(const vexno::Collection& coll) {
  // Each collection has its own slicer, so a slice never mixes two namespaces.
  auto sl = slicer::NewSlicer(slicer::kDocsCapacity, slicer::kSlicesCapacity, options_.minSliceSize,
                              options_.maxSliceSize, options_.sliceTimeout, slicer::NewSnappyCompressor());
  // ns is captured by value but view by address: view_ must outlive the slicer's work, and both
  // exits below call Wait before returning.
  sl->Start([client = client_, view = &view_, ns = coll.FullName()](const slice::SlicePtr& s) {
    return client->PushSyncSlice(*view, ns, *s);
  });
  vexno::Cursor cursor = coll.Find(vexno::Document()).Iter();
  vexno::Document doc;
  while (cursor.Next(&doc)) {
    if (!sl->writeDoc(std::move(doc))) {
      // The slicer stopped (a failed upload): no further document is read.
      cursor.Close();
      sl->Docs.Close();
      return sl->Wait();
    }
  }
  // Next stops on a failure as well as after the last document; without this error a cut-off read
  // would count as a complete copy.
  scrivel::Error cursorErr = cursor.Err();
  cursor.Close();
  sl->Docs.Close();
  // After a cursor error the documents already handed on are still cut and
  // uploaded; the error is the cursor's whatever the slicer says.
  scrivel::Error slicerErr = sl->Wait();
  return cursorErr.ok() ? slicerErr : cursorErr;
}

scrivel::Error Sync::End() {
  vexno::Session copy = session_.Copy();
  SessionCloser closer(copy);
  // Read after the copy has finished, so the range from the start position to this one spans the
  // whole copy.
  ASSIGN_OR_WRAP(slice::OplogIDPtr end, GetLastOplogTimestamp(copy, *source_),
                 "Error getting last oplog timestamp. Err: %v");
  if (scrivel::Error err = client_->EndSync(view_, *end); !err.ok())
    return scrivel::NewStackError("Error ending sync. Err: %v", err);
  return scrivel::Error();
}

scrivel::Error Sync::shutdownError() const { return scrivel::NewStackError("Shutdown called during sync."); }

}  // namespace initsync
