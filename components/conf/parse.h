// The building blocks of ParseConf, one per kind of document. Each returns
// its record, or the error of the first schema breach that it or a block it
// calls meets (passed up unchanged). `at` names the place of the document
// being read, for the error text.
//
// An integer literal that fits a signed 64-bit integer is read exactly; every
// other JSON number is taken as an IEEE-754 double and converted to an
// integer by ToInt64 or ToInt32.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "components/conf/conf.h"

namespace conf {

// Where in the document a value sits, and the options of the parse.
struct Place {
  std::string path;  // e.g. clusters[0].shards[1].hosts; empty at the top
  const ParseOptions* options;

  Place Key(std::string_view key) const;
  Place Index(size_t i) const;
};

// Truncates toward zero; a double outside [-2^63, 2^63), NaN included,
// gives -2^63.
int64_t ToInt64(double d);
// Truncates toward zero to 32 bits, then sign-extends; a double outside
// [-2^31, 2^31), NaN included, gives -2^31.
int64_t ToInt32(double d);

[[nodiscard]] Result<ReplicaSetPtr> parseReplicaSet(const std::string& id, const Json& json, const Place& at);
[[nodiscard]] Result<std::vector<Host>> parseMembers(const Json& memberDocs, const Place& at);
[[nodiscard]] Result<Host> parseMember(const Json& memberDoc, const Place& at);
[[nodiscard]] Result<StatePtr> parseState(const Json& json, const Place& at);
[[nodiscard]] Result<std::vector<slice::OplogIDPtr>> parseCommonPoints(const Json& points, const Place& at);
// The cluster and its backup sources: its config servers, then its shards.
[[nodiscard]] Result<std::pair<ClusterPtr, std::vector<ReplicablePtr>>> parseCluster(const Json& json, const Place& at);
[[nodiscard]] Result<ConfigPtr> parseConfig(const Json& json, const Place& at);
[[nodiscard]] Result<ShardPtr> parseShard(const Json& json, const Place& at);
[[nodiscard]] Result<VexnoSPtr> parseVexnoS(const Json& json, const Place& at);

}  // namespace conf
