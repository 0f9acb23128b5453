#include "components/oplog/tail.h"

#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include "components/logger/logger.h"

namespace oplog {

scrivel::Error NewRollbackError(const slice::OplogID& expected, const slice::OplogID& received) {
  auto detail = std::make_shared<RollbackError>();
  detail->Expected = expected;
  detail->Received = received;
  return scrivel::NewStackError("Oplog didn't match. Expected: %v Received: %v", expected, received)
      .WithDetail(std::move(detail), "*oplog.RollbackError");
}

Tail::Tail(conf::ReplicablePtr source, vexno::Session session, std::shared_ptr<OTMothership> mothership,
           scrivel::Logger logger, TailOptions options)
    : source_(std::move(source)),
      session_(std::move(session)),
      mothership_(std::move(mothership)),
      options_(options),
      exited_(1),
      logger_(std::move(logger)) {}

Tail::~Tail() { session_.Close(); }

std::expected<std::shared_ptr<Tail>, scrivel::Error> Tail::NewTail(conf::ReplicablePtr source,
                                                                  std::shared_ptr<OTMothership> mothership,
                                                                  scrivel::AppenderPtr shipper, TailOptions options) {
  auto session = source->Dial();
  if (!session) return std::unexpected(scrivel::NewStackError("Error dialing to vexno. Err: %v", session.error()));
  auto logger = logger::DefaultLogger(scrivel::Sprintf("agent.oplog.%v", source->ClusterId()), std::move(shipper));
  logger.Logf(scrivel::Level::Info, "New tail. RsId: %v", source->ClusterId());
  return std::shared_ptr<Tail>(
      new Tail(std::move(source), std::move(*session), std::move(mothership), std::move(logger), options));
}

bool Tail::IsAlive() const { return shutdown_.IsAlive(); }

void Tail::Kill() { shutdown_.Kill(); }

scrivel::Error Tail::KillAndWait() {
  Kill();
  scrivel::Error err;
  if (exited_.Take(&err) != slicer::ChanStatus::kOk) return scrivel::Error();
  return err;
}

void Tail::insertOplogToken() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto coll = source_->Oplog(session_);
  if (!coll) {
    logger_.Logf(scrivel::Level::Error, "Cannot find oplog collection for periodic oplog token.  Err: %v",
                 coll.error());
    return;
  }
  vexno::DocumentBuilder o;
  o.AppendInt64("backup_token", now);
  vexno::DocumentBuilder token;
  token.AppendTimestamp("ts", vexno::Timestamp{0})
      .AppendString("ns", "")
      .AppendString("op", "n")
      .AppendDocument("o", o.Build())
      .AppendInt64("h", now);
  logger_.Logf(scrivel::Level::Debug, "Inserting oplog token for %v", source_->ClusterId());
  scrivel::Error err = coll->Insert(token.Build());
  if (!err.ok())
    logger_.Logf(scrivel::Level::Warn, "Error inserting periodic oplog token to `%v`. Err: %v", source_->ClusterId(),
                 err);
}

namespace {

// The hourly token thread: runs `tick` once per period until stopped.
class TokenTicker {
 public:
  TokenTicker(std::chrono::milliseconds period, std::function<void()> tick)
      : thread_([this, period, tick = std::move(tick)] {
          for (auto next = std::chrono::steady_clock::now() + period; stop_.SleepUntil(next); next += period) tick();
        }) {}
  // Stops the ticker; a token insert under way is finished first.
  void Stop() {
    stop_.Kill();
    if (thread_.joinable()) thread_.join();
  }
  ~TokenTicker() { Stop(); }

 private:
  scrivel::StopFlag stop_;
  std::jthread thread_;
};

}  // namespace

std::pair<slice::OplogID, scrivel::Error> Tail::TailOplog(slice::OplogID start, slicer::SliceConsumer consumer) {
  std::unique_ptr<slicer::Slicer> sl =
      slicer::NewSlicer(slicer::kDocsCapacity, slicer::kSlicesCapacity, options_.minSliceSize, options_.maxSliceSize,
                        options_.maxPeriod, slicer::NewSnappyCompressor());
  if (options_.fillDirectly) {
    sl->StartDirect(std::move(consumer));
  } else {
    sl->Start(std::move(consumer));
  }
  auto self = shared_from_this();
  auto result = [&] {
    TokenTicker ticker(options_.tokenPeriod, [self] { self->insertOplogToken(); });
    auto r = run(start, sl.get());
    // Clean-up, in order: stop the slicer, mark the tail stopped, close
    // `exited`, stop the token thread (after an insert under way).
    sl->Kill();
    Kill();
    exited_.Close();
    ticker.Stop();
    return r;
  }();
  session_.Close();
  // The slicer's threads end after an upload under way, if any; the
  // supervisor never waits for this thread, so a successor may already run.
  sl.reset();
  return result;
}

std::pair<slice::OplogID, scrivel::Error> Tail::run(slice::OplogID start, slicer::Slicer* sl) {
  auto coll = source_->Oplog(session_);
  if (!coll) {
    logger_.Stackf(scrivel::Level::Error, coll.error(), "Cannot find oplog collection.");
    return {slice::OplogID{}, coll.error()};
  }
  if (!IsAlive()) return {start, scrivel::Error()};

  vexno::Cursor cursor = coll->Find(start.Query()).OplogReplay().Tailable(options_.readWait).Iter();

  // Start check: the first entry must be the start position itself.
  vexno::Document doc;
  slice::OplogID received;
  bool read = cursor.Next(&doc);
  if (read) received = slice::GetOplogID(doc);
  if (!read || !start.Matches(received)) {
    logger_.Logf(scrivel::Level::Warn, "Bad match. Expected: %v", start);
    scrivel::Error err = mothership_->UnknownOplogID(source_->ClusterId());
    if (!err.ok())
      logger_.Stackf(scrivel::Level::Warn, err, "Failed to successfully communicate a rollback happened.");
    scrivel::Error rollback = NewRollbackError(start, received);
    exited_.TryPut(scrivel::Error(rollback));
    return {start, rollback};
  }

  // The position of the last entry handed on, decoded only when the loop
  // ends: it is the loop's result and nothing reads it before. Filling
  // directly, the entries are read without a copy (the cursor lends each
  // one until its next read) and the slicer keeps the last one taken.
  const bool direct = options_.fillDirectly;
  std::optional<vexno::Document> lastHanded;
  auto position = [&] {
    if (direct) lastHanded = sl->LastTaken();
    return lastHanded ? slice::GetOplogID(*lastHanded) : start;
  };
  std::span<const uint8_t> entry;
  // Pacing while following (see TailOptions): when the batch before this
  // one was small, the entries of this one wait until followPace after the
  // last batch began, and so does the next round trip. The first batch is
  // the driver's opening one, small whatever the backlog: it counts as
  // large.
  auto batchBegan = std::chrono::steady_clock::now();
  int64_t inBatch = options_.followBatch;
  while (IsAlive()) {
    if (direct ? cursor.NextLent(&entry) : cursor.Next(&doc)) {
      if (cursor.NewBatch()) {
        if (inBatch < options_.followBatch && !shutdown_.SleepUntil(batchBegan + options_.followPace)) break;
        batchBegan = std::chrono::steady_clock::now();
        inBatch = 0;
      }
      ++inBatch;
      if (!IsAlive()) break;  // read after the stop: dropped
      if (!(direct ? sl->writeDocDirect(entry) : sl->writeDoc(doc))) {
        scrivel::Error err = logger_.Errorf(scrivel::Level::Error, "Failed to enqueue an oplog.");
        return {position(), err};
      }
      if (!direct) lastHanded = std::move(doc);
      continue;
    }
    if (!IsAlive()) break;
    if (scrivel::Error err = cursor.Err(); !err.ok()) {
      scrivel::Error logged = logger_.Errorf(scrivel::Level::Error, "Tail error. Err: %v", err);
      exited_.TryPut(scrivel::Error(logged));
      return {position(), logged};
    }
    if (cursor.Timeout()) {
      if (!IsAlive()) return {position(), scrivel::Error()};
      continue;
    }
    logger_.Logf(scrivel::Level::Warn, "Tail cursor has gone invalid?");
    return {position(), scrivel::Error()};
  }
  logger_.Logf(scrivel::Level::Info, "Tail is shutting down.");
  return {position(), scrivel::Error()};
}

}  // namespace oplog
