// Clustershot: one common sync point across every backup source of a
// sharded cluster. The task stops the cluster's balancer through its first
// query router and waits until the balancer's lock is free, inserts the same
// no-op token entry (carrying the snapshot id) into the oplog of every shard
// and config server, reports to the backup server either that all of them
// took it or which did not, and puts the balancer back as it was. Each
// source's oplog tail carries its token to the server like any other entry.
//
// Threads: NewClustershot runs on the supervisor thread; Run on the
// snapshot's own thread, once. IsAlive and Kill may be called from any
// thread. Kill only marks the snapshot stopped: Run never reads the flag and
// always runs to its end, then marks the snapshot stopped itself. The
// snapshot owns no database session: every step dials what it needs and
// closes it when the step ends. The records it keeps (routers, config
// servers, shards) are immutable and shared with the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/conf/conf.h"
#include "scrivel/error.h"
#include "scrivel/logger.h"
#include "scrivel/task.h"
#include "vexno/bson.h"

namespace clustershot {

class Clustershot;

// The backup-server client as the snapshot sees it. Implementations must
// allow concurrent calls (snapshots of different clusters run at once).
class CSMothership {
 public:
  virtual ~CSMothership() = default;
  // Log shipping: the info-level appender of the snapshot's logger.
  virtual scrivel::Error Append(const scrivel::LogPtr& log) = 0;
  // The three closing reports read the snapshot's ClusterId, Id and logger.
  virtual scrivel::Error BalancerUnstoppable(const Clustershot& clustershot) = 0;
  virtual scrivel::Error FailedClustershot(const Clustershot& clustershot, const std::vector<std::string>& failures) = 0;
  virtual scrivel::Error FinishClustershot(const Clustershot& clustershot) = 0;
  // Registers a snapshot of `clusterId`; returns the server's whole reply.
  [[nodiscard]] virtual std::expected<nlohmann::json, scrivel::Error> PostClustershot(const std::string& clusterId) = 0;
};

// Limits of one snapshot. The defaults are the product's; tests pass short
// lock waits.
struct ClustershotOptions {
  // How long stopBalancer waits for a free balancer lock.
  std::chrono::milliseconds LockWait{std::chrono::hours(1)};
};

// Write time-outs: balancer setting writes and token inserts each wait for
// one acknowledging server.
inline constexpr std::chrono::milliseconds kBalancerWTimeout{3600000};
inline constexpr std::chrono::milliseconds kTokenWTimeout{60000};

// The multiply-by-31 hash of the UTF-8 code points of `str`: h = 31*h + c,
// wrapping in 64 bits. A byte that does not begin a valid UTF-8 sequence
// counts as U+FFFD and advances one byte.
int64_t hash(std::string_view str);

// The token entry, fields in this order: "ts" Timestamp(0, 0), "ns" "",
// "op" "n", "o" {"clustershotId": id}, "h" int64 hash(id). The server stamps
// the zero "ts" with the time of the insert.
vexno::Document tokenForId(const std::string& clustershotId);

// Switches the balancer off through `vexnoS` (unless it already was) and
// waits up to `lockWait` for its lock to be free ("state" int32 0 in
// config.locks "balancer"). Returns whether the balancer was already off.
// On failure nothing is left switched off by this call: a failed switch-off
// write or a lock that stays busy switches the balancer back on (when this
// call switched it off). Fails with the dial's error unchanged, "Error
// reading balancer settings. Err: %v", "Unexpected balancer record: %v",
// "Error switching the balancer off. Err: %v" or "Balancer failed to stop.".
[[nodiscard]] std::expected<bool, scrivel::Error> stopBalancer(const conf::VexnoS& vexnoS,
                                                               std::chrono::milliseconds lockWait);

// Sets "stopped" false on config.settings "balancer" through `vexnoS`,
// without upsert; returns the write's result ("Failed to dial to the
// vexnoS. Err: %v" when the router cannot be dialed).
scrivel::Error startBalancer(const conf::VexnoS& vexnoS);

class Clustershot {
 public:
  // Registers the snapshot (PostClustershot) and takes its id from the
  // reply's "clustershotId". A failed registration is returned unchanged
  // and nothing is logged; otherwise "New clustershot. ClusterId: %v" is
  // logged before the reply is examined.
  [[nodiscard]] static std::expected<std::shared_ptr<Clustershot>, scrivel::Error> NewClustershot(
      const std::string& clusterId, std::vector<conf::VexnoSPtr> vexnoEsses, std::vector<conf::ConfigPtr> configs,
      std::vector<conf::ShardPtr> shards, std::shared_ptr<CSMothership> mothership, ClustershotOptions options = {});

  // The snapshot's work: balancer off, tokens, one report (BalancerUnstoppable,
  // FinishClustershot or FailedClustershot), balancer restored when this
  // snapshot switched it off, then marked stopped. REQUIRES: called once.
  // Returns the failed stop's error, else none; nobody needs to read it.
  scrivel::Error Run();
  bool IsAlive() const { return shutdown_.IsAlive(); }
  void Kill() { shutdown_.Kill(); }

  // Inserts the token into every shard's oplog, then every config server's,
  // each tried once; returns the failures (shard names, then config server
  // ids, in configuration order). "norepl" from a config server counts as
  // success.
  std::vector<std::string> insertTokens() const;

  const std::string Id;
  const std::string ClusterId;
  const std::vector<conf::VexnoSPtr> VexnoEsses;  // only the first is used
  const std::vector<conf::ConfigPtr> Configs;
  const std::vector<conf::ShardPtr> Shards;
  const scrivel::Logger Logger;

 private:
  Clustershot(std::string id, std::string clusterId, std::vector<conf::VexnoSPtr> vexnoEsses,
              std::vector<conf::ConfigPtr> configs, std::vector<conf::ShardPtr> shards, scrivel::Logger logger,
              std::shared_ptr<CSMothership> mothership, ClustershotOptions options);

  scrivel::StopFlag shutdown_;
  std::shared_ptr<CSMothership> mothership_;
  ClustershotOptions options_;
};

}  // namespace clustershot
