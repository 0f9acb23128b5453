// The supervisor's oplog tail manager and the slice consumer of its tails.
#include "agent/agent.h"

namespace agent {

namespace {

// The oplog slice consumer of one tail: bounds slices without a previous
// entry by the tail's start position, then uploads them.
slicer::SliceConsumer NewOplogSliceConsumer(slice::OplogID start, std::shared_ptr<oplog::Tail> tail,
                                            std::shared_ptr<mothership::Mothership> client, std::string rsId) {
  return [start, tail = std::move(tail), client = std::move(client),
          rsId = std::move(rsId)](const slice::SlicePtr& s) -> scrivel::Error {
    if (!s->FirstDoc) s->FirstDoc = start.ToDocument();
    if (!s->LastDoc) s->LastDoc = start.ToDocument();
    slice::OplogID first = slice::GetOplogID(*s->FirstDoc);
    slice::OplogID last = slice::GetOplogID(*s->LastDoc);
    tail->logger().Logf(scrivel::Level::Debug, "Pushing oplog slice. %v -> %v Num docs: %v", first, last, s->NumDocs);
    return client->PushOplogSlice(rsId, *s);
  };
}

}  // namespace

scrivel::Error Agent::manageTail(const conf::ReplicablePtr& source, const StartedSync* sync) {
  const std::string id = source->ClusterId();
  const auto& state = source->State();
  auto it = tails.find(id);
  if (it != tails.end() && it->second->IsAlive()) {
    if (!state->RunOplog) {
      it->second->Kill();
      return scrivel::Error();
    }
    if (sync == nullptr) return scrivel::Error();
    it->second->Kill();
  }
  if (!state->RunOplog) return scrivel::Error();

  slice::OplogIDPtr start = sync ? sync->Start : state->LastOplogId;
  if (!start) {
    return scrivel::PlainError("Nil oplog start. RsId: %v Sync nil? %v State: %#v", id, sync == nullptr, *state);
  }
  ASSIGN_OR_RETURN(auto task, oplog::Tail::NewTail(source, tailView(), client_, options_.tail));
  startTail(id, task, *start, NewOplogSliceConsumer(*start, task, client_, id));
  return scrivel::Error();
}

}  // namespace agent
