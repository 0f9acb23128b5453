#include "components/clustershot/clustershot.h"

#include "components/logger/logger.h"

namespace clustershot {

namespace {

const vexno::Value kBalancerId = vexno::Value::String("balancer");

vexno::Document BalancerSelector() { return vexno::DocumentBuilder().Append("_id", kBalancerId).Build(); }

vexno::Document SetStopped(bool stopped) {
  return vexno::DocumentBuilder()
      .AppendDocument("$set", vexno::DocumentBuilder().AppendBool("stopped", stopped).Build())
      .Build();
}

// Ships the snapshot's records through its view of the client.
class ViewAppender final : public scrivel::Appender {
 public:
  explicit ViewAppender(std::shared_ptr<CSMothership> view) : view_(std::move(view)) {}
  scrivel::Error Append(const scrivel::LogPtr& log) override { return view_->Append(log); }
  std::string TypeName() const override { return "clustershot.CSMothership"; }

 private:
  std::shared_ptr<CSMothership> view_;
};

// A JSON object or array as "%T" names a decoded JSON value of that kind.
struct JsonObjectKind {
  static constexpr const char* kTypeName = "map[string]interface {}";
  std::string text;
  std::string String() const { return text; }
};
struct JsonArrayKind {
  static constexpr const char* kTypeName = "[]interface {}";
  std::string text;
  std::string String() const { return text; }
};

std::string Compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// "Expected a string for `clustershotId`. Received: %T" for a value that is
// not a JSON string.
scrivel::Error NotAString(const nlohmann::json& v) {
  constexpr const char* kMsg = "Expected a string for `clustershotId`. Received: %T";
  if (v.is_number()) return scrivel::NewStackError(kMsg, v.get<double>());
  if (v.is_boolean()) return scrivel::NewStackError(kMsg, v.get<bool>());
  if (v.is_object()) return scrivel::NewStackError(kMsg, JsonObjectKind{Compact(v)});
  if (v.is_array()) return scrivel::NewStackError(kMsg, JsonArrayKind{Compact(v)});
  return scrivel::NewStackError(kMsg, nullptr);
}

// The router's config database with the session's balancer write concern.
std::expected<vexno::Session, scrivel::Error> DialRouter(const conf::VexnoS& vexnoS) {
  auto session = vexnoS.Dial();
  if (session) session->SetSafe(vexno::WriteConcern{1, kBalancerWTimeout});
  return session;
}

// Closes a session on every way out of a scope.
struct CloseOnExit {
  vexno::Session& session;
  ~CloseOnExit() { session.Close(); }
};

// Polls the balancer lock without a pause until it is free or `lockWait`
// has passed (tested before each poll).
bool WaitForFreeLock(const vexno::Collection& locks, std::chrono::milliseconds lockWait) {
  const vexno::Document selector = BalancerSelector();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < lockWait) {
    auto lock = locks.Find(selector).One();
    if (!lock) continue;  // no lock document counts as busy
    auto state = lock->Get("state");
    if (state && state->type() == vexno::Value::Type::Int32 && state->AsInt32() == 0) return true;
  }
  return false;
}

}  // namespace

vexno::Document tokenForId(const std::string& clustershotId) {
  return vexno::DocumentBuilder()
      .AppendTimestamp("ts", vexno::Timestamp{0})
      .AppendString("ns", "")
      .AppendString("op", "n")
      .AppendDocument("o", vexno::DocumentBuilder().AppendString("clustershotId", clustershotId).Build())
      .AppendInt64("h", hash(clustershotId))
      .Build();
}

std::expected<bool, scrivel::Error> stopBalancer(const conf::VexnoS& vexnoS, std::chrono::milliseconds lockWait) {
  ASSIGN_OR_RETURN(vexno::Session session, DialRouter(vexnoS));
  CloseOnExit closer{session};
  const vexno::Database config = session.DB("config");
  const vexno::Collection settings = config.C("settings");

  vexno::Document setting;
  if (auto read = settings.Find(BalancerSelector()).One()) {
    setting = std::move(*read);
  } else if (!vexno::IsNotFound(read.error())) {
    // Read as "on", an operator's switched-off balancer would be switched
    // on at the end of the snapshot.
    return std::unexpected(scrivel::NewStackError("Error reading balancer settings. Err: %v", read.error()));
  }
  bool wasStopped = false;
  if (auto stopped = setting.Get("stopped")) {
    if (stopped->type() != vexno::Value::Type::Bool) {
      return std::unexpected(scrivel::NewStackError("Unexpected balancer record: %v", setting));
    }
    wasStopped = stopped->AsBool();
  }

  if (!wasStopped) {
    if (scrivel::Error err = settings.UpsertId(kBalancerId, SetStopped(true)); !err.ok()) {
      // The write may have been applied before the error: put the balancer
      // back rather than leave it off with no snapshot to show for it. The
      // restart's own failure leaves nothing more to do here.
      (void)startBalancer(vexnoS);
      return std::unexpected(scrivel::NewStackError("Error switching the balancer off. Err: %v", err));
    }
  }

  if (WaitForFreeLock(config.C("locks"), lockWait)) return wasStopped;
  // Nothing more can be done about a failed restart; the caller reports
  // the failed stop either way.
  if (!wasStopped) (void)startBalancer(vexnoS);
  return std::unexpected(scrivel::NewStackError("Balancer failed to stop."));
}

scrivel::Error startBalancer(const conf::VexnoS& vexnoS) {
  auto session = DialRouter(vexnoS);
  if (!session) return scrivel::NewStackError("Failed to dial to the vexnoS. Err: %v", session.error());
  CloseOnExit closer{*session};
  return session->DB("config").C("settings").UpdateId(kBalancerId, SetStopped(false));
}

Clustershot::Clustershot(std::string id, std::string clusterId, std::vector<conf::VexnoSPtr> vexnoEsses,
                         std::vector<conf::ConfigPtr> configs, std::vector<conf::ShardPtr> shards,
                         scrivel::Logger logger, std::shared_ptr<CSMothership> mothership, ClustershotOptions options)
    : Id(std::move(id)),
      ClusterId(std::move(clusterId)),
      VexnoEsses(std::move(vexnoEsses)),
      Configs(std::move(configs)),
      Shards(std::move(shards)),
      Logger(std::move(logger)),
      mothership_(std::move(mothership)),
      options_(options) {}

std::expected<std::shared_ptr<Clustershot>, scrivel::Error> Clustershot::NewClustershot(
    const std::string& clusterId, std::vector<conf::VexnoSPtr> vexnoEsses, std::vector<conf::ConfigPtr> configs,
    std::vector<conf::ShardPtr> shards, std::shared_ptr<CSMothership> mothership, ClustershotOptions options) {
  ASSIGN_OR_RETURN(nlohmann::json reply, mothership->PostClustershot(clusterId));
  scrivel::Logger logger = logger::DefaultLogger(scrivel::Sprintf("agent.clustershot.%v", clusterId),
                                                 std::make_shared<ViewAppender>(mothership));
  logger.Logf(scrivel::Level::Info, "New clustershot. ClusterId: %v", clusterId);
  auto id = reply.is_object() ? reply.find("clustershotId") : reply.end();
  if (id == reply.end()) {
    return std::unexpected(scrivel::NewStackError("No clustershotId found. Response: %v", Compact(reply)));
  }
  if (!id->is_string()) return std::unexpected(NotAString(*id));
  return std::shared_ptr<Clustershot>(new Clustershot(id->get<std::string>(), clusterId, std::move(vexnoEsses),
                                                      std::move(configs), std::move(shards), std::move(logger),
                                                      std::move(mothership), options));
}

scrivel::Error Clustershot::Run() {
  struct MarkStopped {
    Clustershot* cs;
    ~MarkStopped() { cs->Kill(); }
  } markStopped{this};

  std::expected<bool, scrivel::Error> wasStopped = std::unexpected(
      scrivel::NewStackError("No query router to stop the balancer through. ClusterId: %v", ClusterId));
  if (!VexnoEsses.empty()) wasStopped = stopBalancer(*VexnoEsses.front(), options_.LockWait);
  if (!wasStopped) {
    Logger.Stackf(scrivel::Level::Warn, wasStopped.error(), "Error stopping balancer");
    // The report's outcome changes nothing: the snapshot is over either way.
    (void)mothership_->BalancerUnstoppable(*this);
    return wasStopped.error();
  }

  struct RestoreBalancer {
    const Clustershot* cs;
    bool wasStopped;
    // A balancer that was off before the snapshot stays off. A failed
    // restart is not reported: nothing is left to try.
    ~RestoreBalancer() {
      if (!wasStopped) (void)startBalancer(*cs->VexnoEsses.front());
    }
  } restore{this, *wasStopped};

  std::vector<std::string> failures = insertTokens();
  // The reports' outcomes change nothing: the snapshot is over either way.
  if (failures.empty()) {
    (void)mothership_->FinishClustershot(*this);
  } else {
    (void)mothership_->FailedClustershot(*this, failures);
  }
  return scrivel::Error();
}

std::vector<std::string> Clustershot::insertTokens() const {
  const vexno::Document token = tokenForId(Id);
  std::vector<std::string> failures;
  // Every session stays open until the whole step has ended.
  std::vector<vexno::Session> sessions;

  // Inserts the token into `source`'s oplog through `session`; returns the
  // insert's error, or none when the oplog was not found (then *missing).
  const auto insert = [&](const conf::Replicable& source, vexno::Session session, bool* missing) {
    session.SetSafe(vexno::WriteConcern{1, kTokenWTimeout});
    sessions.push_back(session);
    auto oplog = source.Oplog(session);
    if (!oplog) {
      *missing = true;
      return scrivel::Error();
    }
    return oplog->Insert(token);
  };

  for (const auto& shard : Shards) {
    auto session = shard->DialPrimary();
    if (!session) {
      Logger.Logf(scrivel::Level::Warn, "Error connecting to `%v`. Err: %v\n", shard->Name, session.error());
      failures.push_back(shard->Name);
      continue;
    }
    bool missing = false;
    scrivel::Error err = insert(*shard, std::move(*session), &missing);
    if (!err.ok()) Logger.Logf(scrivel::Level::Warn, "Error inserting token to `%v`. Err: %v\n", shard->Name, err);
    if (missing || !err.ok()) failures.push_back(shard->Name);
  }
  for (const auto& config : Configs) {
    auto session = config->Dial();
    if (!session) {
      Logger.Logf(scrivel::Level::Warn, "Error connecting to `%v`. Err: %v\n", config->Id, session.error());
      failures.push_back(config->Id);
      continue;
    }
    bool missing = false;
    scrivel::Error err = insert(*config, std::move(*session), &missing);
    // A config server that does not replicate its writes answers "norepl";
    // the token is still in its oplog.
    if (!err.ok() && err.Message() == "norepl") err = scrivel::Error();
    if (!err.ok()) {
      Logger.Logf(scrivel::Level::Warn, "Error inserting token to config `%v`. Err: %v\n", config->Id, err);
    }
    if (missing || !err.ok()) failures.push_back(config->Id);
  }

  for (auto& session : sessions) session.Close();
  return failures;
}

}  // namespace clustershot
