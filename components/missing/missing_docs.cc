/*
 * Carries one fetch from registration to end report. NewMissingDocs dials, reads the start
 * position, posts it and decodes the reply before a MissingDocs exists, so a constructed fetch
 * already has its session, id and list. Run then calls Fetch, which hands one namespace at a time
 * to fetchNS, and calls Finish only if Fetch succeeded. They share the stop flag: fetchNS and
 * Finish read it, Kill and the end of Run set it.
 */
#include "components/missing/missing_docs.h"

#include <utility>

#include "components/logger/logger.h"
#include "components/slicer/compressor.h"
#include "components/sync/last_oplog.h"

namespace missing {

namespace {

// Closes a session when it goes out of scope, unless released.
class SessionCloser {
 public:
  explicit SessionCloser(vexno::Session& s) : s_(&s) {}
  ~SessionCloser() {
    if (s_ != nullptr) s_->Close();
  }
  void Release() { s_ = nullptr; }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  vexno::Session* s_;
};

// True when {"_id": id} would be a query operator rather than an equality
// with a stored value: no stored "_id" can be such a value.
bool IsOperatorShaped(const vexno::Value& id) {
  if (id.type() == vexno::Value::Type::Regex) return true;
  if (id.type() != vexno::Value::Type::Document) return false;
  // Stays false for an empty document, so {} is looked up like a plain value. {"$gt": 0, "x": 1}
  // gives true, {"a": 1, "$b": 2} gives false.
  bool dollar = false;
  id.AsDocument().ForEach([&](std::string_view key, const vexno::Value&) {
    dollar = key.starts_with('$');
    return false;  // only the first key decides
  });
  return dollar;
}

}  // namespace

MissingDocs::MissingDocs(std::string syncId, std::string taskId, slice::OplogIDPtr start, MissingDocsList list,
                         vexno::Session session, scrivel::Logger logger, conf::ReplicablePtr source,
                         mothership::MothershipPtr client, MissingDocsOptions options)
    : SyncId(std::move(syncId)),
      TaskId(std::move(taskId)),
      Start(std::move(start)),
      namespaceToObjIds_(std::move(list)),
      session_(std::move(session)),
      logger_(std::move(logger)),
      source_(std::move(source)),
      client_(std::move(client)),
      options_(options) {}

// Closes the session of a fetch that was built but never run.
MissingDocs::~MissingDocs() { session_.Close(); }

std::expected<std::shared_ptr<MissingDocs>, scrivel::Error> MissingDocs::NewMissingDocs(
    conf::ReplicablePtr source, mothership::MothershipPtr client, MissingDocsOptions options) {
  const std::string syncId = source->State()->MissingSyncId;
  ASSIGN_OR_WRAP(vexno::Session session, source->Dial(), "Error dialing to vexno. Err: %v");
  // From here to Release, each early return below closes the session.
  SessionCloser closer(session);

  // Read before the post because the registration carries this position.
  ASSIGN_OR_RETURN(slice::OplogIDPtr start, initsync::GetLastOplogTimestamp(session, *source));
  ASSIGN_OR_RETURN(mothership::MissingDocsReply reply, client->PostMissingDocs(syncId, *start));

  // Both point into reply.Object, so reply must outlive their last use; null means the key is
  // absent.
  const nlohmann::json* taskId = nullptr;
  const nlohmann::json* bytes = nullptr;
  if (reply.Object.is_object()) {
    if (auto it = reply.Object.find("missingDocsId"); it != reply.Object.end()) taskId = &*it;
    if (auto it = reply.Object.find("missingDocs"); it != reply.Object.end()) bytes = &*it;
  }
  if (taskId == nullptr || !taskId->is_string()) {
    return std::unexpected(scrivel::NewStackError(
        "Expected a `missingDocsId` string on the response object. Received: %v", mothership::jsonText(taskId)));
  }
  if (!reply.MissingDocs) {
    // "%T" of the value received: its kind as the errors name it.
    return std::unexpected(scrivel::NewStackError(
        "Expected a `missingDocs` byte slice on the response object. Received: %v", jsonKind(bytes)));
  }
  if (reply.MissingDocs->BadIndex) {
    return std::unexpected(scrivel::NewStackError("Expected `missingDocs` to hold byte values. Index: %v Received: %v",
                                                  *reply.MissingDocs->BadIndex, reply.MissingDocs->BadText));
  }
  ASSIGN_OR_RETURN(MissingDocsList list, decodeMissingDocsList(reply.MissingDocs->Bytes));

  const std::string fetchId = taskId->get<std::string>();
  scrivel::Logger logger = logger::DefaultLogger(scrivel::Sprintf("agent.fetch.%v.%v", source->ClusterId(), fetchId),
                                                 client);
  // The session moves into the fetch next, which closes it from then on; no return lies between
  // the two steps. The constructor is private, so make_shared could not call it.
  closer.Release();
  auto task = std::shared_ptr<MissingDocs>(new MissingDocs(syncId, fetchId, std::move(start), std::move(list),
                                                           std::move(session), std::move(logger), source,
                                                           std::move(client), options));
  task->logger_.Logf(scrivel::Level::Info, "Starting fetch. RsId: %v Sync ID: %v Fetch ID: %v", source->ClusterId(),
                     task->SyncId, task->TaskId);
  return task;
}

scrivel::Error MissingDocs::ShutdownError() { return scrivel::NewStackError("Shutdown called during fetch."); }

scrivel::Error MissingDocs::Run() {
  scrivel::Error err;
  if (scrivel::Error fetchErr = Fetch(); !fetchErr.ok()) {
    err = logger_.Errorf(scrivel::Level::Error, "Failed to fetch docs. Err: %v", fetchErr);
  } else if (scrivel::Error finishErr = Finish(); !finishErr.ok()) {
    err = logger_.Errorf(scrivel::Level::Error, "Failed to finish fetch. Err: %v", finishErr);
  }
  // Reached on success and failure alike. Kill comes after the close, so without an earlier stop
  // IsAlive stays true until the session is closed.
  session_.Close();
  Kill();
  return err;
}

scrivel::Error MissingDocs::Fetch() {
  for (const auto& [ns, ids] : namespaceToObjIds_) {
    // Checked here because fetchNS walks the value as a document without testing its type. An
    // empty array passes and still gets a slicer.
    if (ids.type() != vexno::Value::Type::Array)
      return scrivel::NewStackError("Expected a list of cargos. Received: %v", valueKind(ids));
    RETURN_IF_ERROR(fetchNS(ns, ids));
  }
  return scrivel::Error();
}

scrivel::Error MissingDocs::fetchNS(const std::string& ns, const vexno::Value& missingDocs) {
  // Splits at the first dot, since a collection name may hold dots itself: "a.b.c" gives database
  // "a" and collection "b.c". In "db." the dot is at 2 and the size is 3, so the last test rejects
  // it.
  const size_t dot = ns.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == ns.size()) {
    return scrivel::NewStackError("Invalid namespace in the missing-document list: `%v`. Expected `<database>.<collection>`.",
                                  ns);
  }
  const std::string db = ns.substr(0, dot);
  const std::string coll = ns.substr(dot + 1);

  auto sl = slicer::NewSlicer(slicer::kDocsCapacity, slicer::kSlicesCapacity, options_.minSliceSize,
                              options_.maxSliceSize, options_.sliceTimeout, slicer::NewSnappyCompressor());
  // Called by the slicer, not by this loop, so it captures the client pointer, view and namespace
  // by value instead of this.
  sl->Start([client = client_, view = View(), ns](const slice::SlicePtr& s) {
    return client->PushMissingDocsSlice(view, ns, *s);
  });

  vexno::Session copy = session_.Copy();
  // Never released, so the copy is closed on each way out, after the wait for the slicer.
  SessionCloser closer(copy);
  const vexno::Collection collection = copy.DB(db).C(coll);

  scrivel::Error err;
  bool stopped = false;
  int64_t skipped = 0;
  // The array is walked as a document whose keys are ignored. Returning true goes on to the next
  // id, false ends the walk; stopped, err and the slicer's own error tell afterwards why it ended.
  missingDocs.AsDocument().ForEach([&](std::string_view, const vexno::Value& id) {
    if (!IsAlive()) {
      stopped = true;
      return false;
    }
    if (!sl->IsAlive()) return false;  // its first error is collected below
    if (IsOperatorShaped(id)) {
      ++skipped;
      return true;
    }
    vexno::DocumentBuilder selector;
    selector.Append("_id", id);
    auto doc = collection.Find(selector.Build()).One();
    if (!doc) {
      if (vexno::IsNotFound(doc.error())) {
        ++skipped;
        return true;
      }
      err = scrivel::NewStackError("Error reading a missing document. Namespace: `%v` Id: %v Err: %v", ns, id,
                                   doc.error());
      return false;
    }
    // False: the slicer stopped meanwhile; its first error is collected below.
    return sl->writeDoc(std::move(*doc));
  });

  // Whatever the end, what was handed on is still uploaded: close the input
  // and wait for the slicer's threads, so none outlives the fetch.
  sl->Docs.Close();
  scrivel::Error slicerErr = sl->Wait();
  if (skipped > 0) {
    logger_.Logf(scrivel::Level::Debug, "Skipped ids without a document. Namespace: %v Count: %v", ns, skipped);
  }
  if (stopped) {
    // A stop is reported as such; an upload that failed meanwhile is part of
    // what the stop abandons.
    (void)slicerErr;
    return ShutdownError();
  }
  // A lookup error wins over an upload error of the same namespace. If the walk ended because the
  // slicer stopped, err is still ok and slicerErr carries the cause.
  if (!err.ok()) return err;
  return slicerErr;
}

scrivel::Error MissingDocs::Finish() {
  // Catches a stop that came after the last document, or one on an empty list, where fetchNS never
  // read the flag.
  if (!IsAlive()) return ShutdownError();
  ASSIGN_OR_RETURN(slice::OplogIDPtr end, initsync::GetLastOplogTimestamp(session_, *source_));
  return client_->FinishMissingDocs(View(), *end);
}

}  // namespace missing
