// The configuration model: what the backup server asks this agent to back
// up, and what to do now for each backup source.
//
// ParseConf builds every record of one configuration document. Records are
// immutable once built and shared through shared_ptr<const T>: a capture
// task keeps the records of its source alive after the cycle that started
// it has moved on. Any number of threads may read them without locking.
//
// Text forms: String() is the "%v" form, GoString() the "%#v" form. No
// form ever holds a password; the "%#v" form of a Conf shows its sources,
// routers and clusters as references only, so no host name or credential
// reaches the supervisor's debug log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/slice/oplog_id.h"
#include "scrivel/error.h"
#include "vexno/session.h"

namespace conf {

// The decoded configuration document. Objects keep the member order of the
// text, so replica sets are taken in the document's own order.
using Json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, scrivel::Error>;

// How long a dial may look for a server that answers.
inline constexpr std::chrono::milliseconds kDialTimeout{60000};

// A member address.
struct Host {
  static constexpr const char* kTypeName = "conf.Host";
  std::string Hostname;
  int64_t Port = 0;
  bool SyncEligible = true;  // whether an initial sync may read from it

  // "<Hostname>:<Port>", the server address handed to the client library.
  std::string Address() const;
  std::string String() const;
  std::string GoString() const;
};

// Credentials; both empty when the document gives none. The password
// appears in no text form.
struct Auth {
  static constexpr const char* kTypeName = "conf.Auth";
  std::string Username;
  std::string Password;

  std::string String() const;
  std::string GoString() const;
};

// The server's instructions for one backup source.
struct State {
  static constexpr const char* kTypeName = "*conf.State";
  bool RunOplog = false;
  bool RunSync = false;
  bool RunFetch = false;
  bool TestCommonPoints = false;
  slice::OplogIDPtr LastOplogId;  // null: none given
  std::string MissingSyncId;      // empty unless a fetch is asked for
  // None when the document has no "commonPoints"; empty for an empty array.
  std::optional<std::vector<slice::OplogIDPtr>> CommonPoints;

  // Field-named form; positions appear as references.
  std::string GoString() const;
  std::string String() const;
};
using StatePtr = std::shared_ptr<const State>;

// A backup source seen only through its oplog.
class Oplogger {
 public:
  virtual ~Oplogger() = default;
  // The source's oplog collection, bound to `session` (so read with that
  // session's mode); an error when it cannot be found or does not exist.
  [[nodiscard]] virtual Result<vexno::Collection> Oplog(const vexno::Session& session) const = 0;
};

// A backup source: a replica set, a shard or a config server.
// Dial and DialSyncEligible return a new session that the caller owns and
// closes; they block until a server answers or the dial time-out passes.
class Replicable : public Oplogger {
 public:
  // The source's replica-set id (for a shard or a config server its rsId),
  // not a cluster's id. Task registries are keyed by it.
  virtual std::string ClusterId() const = 0;
  [[nodiscard]] virtual Result<vexno::Session> Dial() const = 0;
  // A session on the member that an initial sync may read from.
  [[nodiscard]] virtual Result<vexno::Session> DialSyncEligible() const = 0;
  [[nodiscard]] Result<vexno::Collection> Oplog(const vexno::Session& session) const override = 0;
  virtual StatePtr State() const = 0;
};
using ReplicablePtr = std::shared_ptr<const Replicable>;

// A replica set to back up (also the replica set of a shard).
class ReplicaSet final : public Replicable {
 public:
  static constexpr const char* kTypeName = "*conf.ReplicaSet";
  std::string Id;
  std::vector<conf::Host> Members;  // may be empty
  conf::Auth Auth;
  StatePtr state;
  std::chrono::milliseconds DialTimeout = kDialTimeout;

  std::string ClusterId() const override { return Id; }
  // The whole set, discovered from every member as seeds; Strong mode.
  // Fails with "Error dialing to replica set. RsId: .. Hosts: [..] Err: ..".
  [[nodiscard]] Result<vexno::Session> DialPrimary() const;
  // As DialPrimary.
  [[nodiscard]] Result<vexno::Session> Dial() const override;
  // The first sync-eligible member alone, Eventual mode; its failure is
  // returned unchanged (no other member is tried). With no eligible
  // member, as DialPrimary.
  [[nodiscard]] Result<vexno::Session> DialSyncEligible() const override;
  // local.oplog.rs.
  [[nodiscard]] Result<vexno::Collection> Oplog(const vexno::Session& session) const override;
  StatePtr State() const override { return state; }

  std::string String() const;
  std::string GoString() const;
};
using ReplicaSetPtr = std::shared_ptr<const ReplicaSet>;

// A config server of a cluster.
class Config final : public Replicable {
 public:
  static constexpr const char* kTypeName = "*conf.Config";
  std::string Id;
  conf::Auth Auth;
  conf::Host Host;  // the first of the document's hosts
  StatePtr state;
  std::chrono::milliseconds DialTimeout = kDialTimeout;

  std::string ClusterId() const override { return Id; }
  // Its host alone; the library's error unchanged.
  [[nodiscard]] Result<vexno::Session> Dial() const override;
  // As Dial.
  [[nodiscard]] Result<vexno::Session> DialSyncEligible() const override;
  // local.oplog.$main.
  [[nodiscard]] Result<vexno::Collection> Oplog(const vexno::Session& session) const override;
  StatePtr State() const override { return state; }

  std::string String() const;
  std::string GoString() const;
};
using ConfigPtr = std::shared_ptr<const Config>;

// A shard of a cluster: every operation is its replica set's.
class Shard final : public Replicable {
 public:
  static constexpr const char* kTypeName = "*conf.Shard";
  std::string Name;
  ReplicaSetPtr RS;  // never null; its Id is the shard's rsId

  std::string ClusterId() const override { return RS->ClusterId(); }
  [[nodiscard]] Result<vexno::Session> DialPrimary() const { return RS->DialPrimary(); }
  [[nodiscard]] Result<vexno::Session> Dial() const override { return RS->Dial(); }
  [[nodiscard]] Result<vexno::Session> DialSyncEligible() const override { return RS->DialSyncEligible(); }
  [[nodiscard]] Result<vexno::Collection> Oplog(const vexno::Session& session) const override { return RS->Oplog(session); }
  StatePtr State() const override { return RS->State(); }

  std::string String() const;
  std::string GoString() const;
};
using ShardPtr = std::shared_ptr<const Shard>;

// A query router of a cluster.
struct VexnoS {
  static constexpr const char* kTypeName = "*conf.VexnoS";
  conf::Host Host;
  conf::Auth Auth;
  std::chrono::milliseconds DialTimeout = kDialTimeout;

  // Its host alone; the library's error unchanged.
  [[nodiscard]] Result<vexno::Session> Dial() const;

  std::string String() const;
  std::string GoString() const;
};
using VexnoSPtr = std::shared_ptr<const VexnoS>;

// A sharded cluster.
struct Cluster {
  static constexpr const char* kTypeName = "*conf.Cluster";
  std::string Id;
  std::vector<VexnoSPtr> VexnoEsses;  // may be empty
  std::vector<ConfigPtr> Configs;
  std::vector<ShardPtr> Shards;
  bool SyncPointRequired = false;  // the server asks for a cluster snapshot

  std::string String() const;
  std::string GoString() const;
};
using ClusterPtr = std::shared_ptr<const Cluster>;

// One parsed configuration document.
struct Conf {
  static constexpr const char* kTypeName = "*conf.Conf";
  bool IsPrimary = false;
  // The replica sets, then per cluster its config servers and its shards.
  std::vector<ReplicablePtr> Replicables;
  std::vector<ReplicaSetPtr> ReplicaSets;  // in the same order as above
  std::vector<ClusterPtr> Clusters;

  // True when some source's ClusterId equals `clusterId` byte for byte.
  bool Contains(std::string_view clusterId) const;

  std::string String() const;
  // The primary flag and the three lists, elements as references only.
  std::string GoString() const;
};
using ConfPtr = std::shared_ptr<const Conf>;

struct ParseOptions {
  // The dial time-out of every record built.
  std::chrono::milliseconds dialTimeout = kDialTimeout;
};

// Builds the model of one configuration document. On a document that breaks
// the schema returns a StackError naming the key and the breach, and
// nothing else.
[[nodiscard]] Result<ConfPtr> ParseConf(const Json& json, const ParseOptions& options = {});
// A document decoded into key-sorted objects has lost the order of its
// replica sets: decode into Json instead.
Result<ConfPtr> ParseConf(const nlohmann::json& json, const ParseOptions& options = {}) = delete;

// Whether `coll` exists: a count on "system.namespaces" of its database.
[[nodiscard]] Result<bool> collExists(const vexno::Collection& coll);

}  // namespace conf
