/*
 * Builds the tree of configuration records from a JSON document, going down from ParseConf and
 * leaving at the first value that breaks the schema. Each block extends the Place it was given
 * before it looks at a nested value, so an error carries the full path. Lookup, Check and Required
 * do the type tests, and their macros return early, so no half-filled record gets out. The
 * pointers they hand back point into the document, which must outlive the parse. A record that is
 * a backup source is owned jointly by its own list and by Replicables.
 */
#include "components/conf/parse.h"

#include <cmath>
#include <limits>
#include <optional>

namespace conf {
namespace {

// The kinds a schema check can ask for. Null has no entry, so a null value fails every check,
// though Found can still name it in the error.
enum class Type { Object, Array, Text, Number, Boolean };

const char* Want(Type t) {
  switch (t) {
    case Type::Object: return "an object";
    case Type::Array: return "an array";
    case Type::Text: return "a text";
    case Type::Number: return "a number";
    case Type::Boolean: return "a boolean";
  }
  return "?";
}

// The JSON type of a value, never the value: it may be a credential.
const char* Found(const Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_null()) return "null";
  // Left for values that no JSON text yields, such as the library's binary or discarded ones.
  return "no JSON value";
}

// Number takes integers and fractions alike; a fraction is cut off later by Int64Of or Int32Of,
// not refused here.
bool Is(const Json& v, Type t) {
  switch (t) {
    case Type::Object: return v.is_object();
    case Type::Array: return v.is_array();
    case Type::Text: return v.is_string();
    case Type::Number: return v.is_number();
    case Type::Boolean: return v.is_boolean();
  }
  return false;
}

// The value under `key`, or null when `obj` is no object or lacks the key.
const Json* Lookup(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // A key that holds null counts as present: the result points at the null value. An optional key
  // set to null therefore reaches the caller's type check and fails there, while an absent one is
  // skipped.
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// `found` is a type name or "missing", never document content. A cluster without configs reads:
// `clusters[0].configs` is missing; it must be an array.
scrivel::Error Breach(const Place& at, const char* found, Type want) {
  return scrivel::NewStackError("Bad configuration document: `%v` is %v; it must be %v.", at.path, found, Want(want));
}

// Checks that `v` (the value at `at`) has type `t`.
scrivel::Error Check(const Json& v, Type t, const Place& at) {
  // An empty Error means success, which is what RETURN_IF_ERROR tests for.
  if (Is(v, t)) return {};
  return Breach(at, Found(v), t);
}

// The value of a required key of type `t`.
[[nodiscard]] Result<const Json*> Required(const Json& obj, std::string_view key, Type t, const Place& at) {
  // The path is extended before the lookup so that a missing key is reported under its own name,
  // not its parent's. A parent that is no object also ends up as "missing" here.
  Place p = at.Key(key);
  const Json* v = Lookup(obj, key);
  if (v == nullptr) return std::unexpected(Breach(p, "missing", t));
  RETURN_IF_ERROR(Check(*v, t, p));
  return v;
}

// An integer literal that fits a signed 64-bit integer, read exactly. The
// server writes hashes as integer literals, and a hash above 2^53 taken
// through a double would no longer match its own entry.
std::optional<int64_t> ExactInteger(const Json& v) {
  // This test has to come first: the library also answers true to is_number_integer for unsigned
  // values, and reading 2^63 as int64_t there would wrap to a negative number instead of being
  // turned down.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Fractions, exponent forms such as 1e3, and literals too long for 64 bits arrive here, because
  // the library holds them as doubles.
  return std::nullopt;
}

// A number as a 64-bit integer: exact for an integer literal in range, by the
// double rule (ToInt64) for every other number.
int64_t Int64Of(const Json& v) {
  // The literal 9223372036854775808 (2^63) has no exact form, so it goes through the double, lies
  // just outside ToInt64's range and gives -2^63.
  if (auto exact = ExactInteger(v)) return *exact;
  return ToInt64(v.get<double>());
}

// A number as a sign-extended 32-bit integer, with ToInt32's range rule.
int64_t Int32Of(const Json& v) {
  if (auto exact = ExactInteger(v)) {
    // An integer outside 32 bits is not cut down to its low half: 4294967296 gives -2147483648,
    // not 0. This matches what ToInt32 does with the same value as a double.
    if (*exact < std::numeric_limits<int32_t>::min() || *exact > std::numeric_limits<int32_t>::max())
      return std::numeric_limits<int32_t>::min();
    return *exact;
  }
  return ToInt32(v.get<double>());
}

// The type check must precede get_ref, which throws on any other type. Empty text is accepted, and
// the returned copy does not depend on the document.
[[nodiscard]] Result<std::string> RequiredText(const Json& obj, std::string_view key, const Place& at) {
  ASSIGN_OR_RETURN(const Json* v, Required(obj, key, Type::Text, at));
  return v->get_ref<const std::string&>();
}

[[nodiscard]] Result<bool> RequiredBool(const Json& obj, std::string_view key, const Place& at) {
  ASSIGN_OR_RETURN(const Json* v, Required(obj, key, Type::Boolean, at));
  return v->get<bool>();
}

// Hands back the JSON value unconverted, because callers differ in the width they need:
// parseCommonPoints reads t and i with 64 bits, parseState with 32.
[[nodiscard]] Result<const Json*> RequiredNumber(const Json& obj, std::string_view key, const Place& at) {
  return Required(obj, key, Type::Number, at);
}

// Credentials: an "auth" that is no object (absent, null, any other type)
// gives empty ones.
[[nodiscard]] Result<Auth> ParseAuth(const Json& json, const Place& at) {
  const Json* a = Lookup(json, "auth");
  if (a == nullptr || !a->is_object()) return Auth{};
  Place p = at.Key("auth");
  // Once "auth" is an object, both keys are required: a user name without a password is an error,
  // not an empty password.
  ASSIGN_OR_RETURN(std::string user, RequiredText(*a, "username", p));
  ASSIGN_OR_RETURN(std::string pass, RequiredText(*a, "password", p));
  return Auth{std::move(user), std::move(pass)};
}

// A timestamp document's t and i, numbers both.
[[nodiscard]] Result<std::pair<const Json*, const Json*>> ParseTimestamp(const Json& ts, const Place& at) {
  ASSIGN_OR_RETURN(const Json* t, RequiredNumber(ts, "t", at));
  ASSIGN_OR_RETURN(const Json* i, RequiredNumber(ts, "i", at));
  return std::pair{t, i};
}

}  // namespace

// No dot is put before the first key, so Key("clusters").Index(0).Key("shards") from the top gives
// clusters[0].shards. The options pointer travels along unchanged.
Place Place::Key(std::string_view key) const {
  return Place{path.empty() ? std::string(key) : path + "." + std::string(key), options};
}

Place Place::Index(size_t i) const { return Place{path + "[" + std::to_string(i) + "]", options}; }

int64_t ToInt64(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper bound is exclusive because the largest int64_t, 2^63 - 1, has no double of its own
  // and would round up to 2^63. NaN fails both comparisons, so the negated form catches it as
  // well. Casting a value outside the range would be undefined behaviour.
  if (!(d >= -kLimit && d < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t ToInt32(double d) {
  constexpr double kLimit = 2147483648.0;  // 2^31
  // The range is tested before truncation: 2147483647.5 is below 2^31 and gives 2147483647, while
  // 2147483648.0 gives -2147483648.
  if (!(d >= -kLimit && d < kLimit)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

Result<Host> parseMember(const Json& memberDoc, const Place& at) {
  Host h;
  RETURN_IF_ERROR(Check(memberDoc, Type::Object, at));
  ASSIGN_OR_RETURN(h.Hostname, RequiredText(memberDoc, "hostname", at));
  ASSIGN_OR_RETURN(const Json* port, RequiredNumber(memberDoc, "port", at));
  h.Port = Int64Of(*port);
  // Without the key, Host keeps its default SyncEligible.
  if (const Json* se = Lookup(memberDoc, "syncEligible")) {
    RETURN_IF_ERROR(Check(*se, Type::Boolean, at.Key("syncEligible")));
    h.SyncEligible = se->get<bool>();
  }
  return h;
}

// Keeps document order, which parseConfig relies on when it takes the first member. An empty array
// is no error at this level and gives an empty list.
Result<std::vector<Host>> parseMembers(const Json& memberDocs, const Place& at) {
  RETURN_IF_ERROR(Check(memberDocs, Type::Array, at));
  std::vector<Host> hosts;
  hosts.reserve(memberDocs.size());
  for (size_t i = 0; i < memberDocs.size(); ++i) {
    ASSIGN_OR_RETURN(Host h, parseMember(memberDocs[i], at.Index(i)));
    hosts.push_back(std::move(h));
  }
  return hosts;
}

Result<std::vector<slice::OplogIDPtr>> parseCommonPoints(const Json& points, const Place& at) {
  RETURN_IF_ERROR(Check(points, Type::Array, at));
  std::vector<slice::OplogIDPtr> out;
  out.reserve(points.size());
  for (size_t n = 0; n < points.size(); ++n) {
    const Place p = at.Index(n);
    const Json& point = points[n];
    RETURN_IF_ERROR(Check(point, Type::Object, p));
    ASSIGN_OR_RETURN(const Json* ts, Required(point, "ts", Type::Object, p));
    ASSIGN_OR_RETURN(auto ti, ParseTimestamp(*ts, p.Key("ts")));
    ASSIGN_OR_RETURN(const Json* h, RequiredNumber(point, "h", p));
    // (t << 32) + i, wrapping.
    const uint64_t t = static_cast<uint64_t>(Int64Of(*ti.first));
    const uint64_t i = static_cast<uint64_t>(Int64Of(*ti.second));
    // Unsigned arithmetic makes the wrap well defined. With t = 1 and i = 2 the result is
    // 4294967298. Because this adds, an i of 2^32 carries into the upper half, unlike the OR that
    // parseState uses for the last slice.
    out.push_back(std::make_shared<const slice::OplogID>(
        slice::OplogID{static_cast<int64_t>((t << 32) + i), Int64Of(*h)}));
  }
  return out;
}

// Reads keys that lie directly in the replica set or config document, so `json` and `at` are the
// ones of the enclosing record. The sync flags are set first, since commonPoints may then take
// RunOplog back.
Result<StatePtr> parseState(const Json& json, const Place& at) {
  auto s = std::make_shared<State>();
  ASSIGN_OR_RETURN(const Json* sync, Required(json, "sync", Type::Object, at));
  const Place syncAt = at.Key("sync");
  ASSIGN_OR_RETURN(const Json* required, RequiredNumber(*sync, "required", syncAt));
  // The number is truncated before the choice, so 2.9 selects case 2.
  switch (Int64Of(*required)) {
    case 0:
      s->RunOplog = true;
      break;
    case 2:
      s->RunOplog = true;
      s->RunSync = true;
      break;
    case 3: {
      // syncId is demanded only for this value; under the others it is not looked at.
      ASSIGN_OR_RETURN(std::string id, RequiredText(*sync, "syncId", syncAt));
      s->RunOplog = true;
      s->RunFetch = true;
      s->MissingSyncId = std::move(id);
      break;
    }
    default:  // 1 and every other value: no flag
      break;
  }

  if (const Json* cp = Lookup(json, "commonPoints")) {
    ASSIGN_OR_RETURN(auto points, parseCommonPoints(*cp, at.Key("commonPoints")));
    // Testing common points replaces tailing the oplog but leaves the other flags alone: required
    // = 2 together with commonPoints ends with RunSync and TestCommonPoints set and RunOplog off.
    // An empty array has the same effect, with an empty list.
    s->RunOplog = false;
    s->TestCommonPoints = true;
    s->CommonPoints = std::move(points);
  }

  const Json* ts = Lookup(json, "lastOplogSliceTimestamp");
  const Json* hash = Lookup(json, "lastOplogHash");
  // Both keys are needed to form a position. One alone is ignored without a type check, and
  // LastOplogId stays unassigned.
  if (ts != nullptr && hash != nullptr) {
    const Place tsAt = at.Key("lastOplogSliceTimestamp");
    RETURN_IF_ERROR(Check(*ts, Type::Object, tsAt));
    ASSIGN_OR_RETURN(auto ti, ParseTimestamp(*ts, tsAt));
    RETURN_IF_ERROR(Check(*hash, Type::Number, at.Key("lastOplogHash")));
    // (t << 32) | i with both sign-extended from 32 bits: an i of 2^31 or
    // more sets every high bit.
    const uint64_t t = static_cast<uint64_t>(Int32Of(*ti.first));
    const uint64_t i = static_cast<uint64_t>(Int32Of(*ti.second));
    // With t = 1 and i = 2147483648, i becomes -2^31, its upper 32 bits are all ones, and the OR
    // gives -2147483648: t leaves no trace. The hash is read with the full 64 bits.
    s->LastOplogId = std::make_shared<const slice::OplogID>(
        slice::OplogID{static_cast<int64_t>((t << 32) | i), Int64Of(*hash)});
  }
  return s;
}

// The id comes from the caller because its place varies: it is the key under replicaSets, but the
// rsId field for a shard.
Result<ReplicaSetPtr> parseReplicaSet(const std::string& id, const Json& json, const Place& at) {
  RETURN_IF_ERROR(Check(json, Type::Object, at));
  auto rs = std::make_shared<ReplicaSet>();
  rs->Id = id;
  rs->DialTimeout = at.options->dialTimeout;
  ASSIGN_OR_RETURN(const Json* hosts, Required(json, "hosts", Type::Array, at));
  ASSIGN_OR_RETURN(rs->Members, parseMembers(*hosts, at.Key("hosts")));
  ASSIGN_OR_RETURN(rs->Auth, ParseAuth(json, at));
  ASSIGN_OR_RETURN(rs->state, parseState(json, at));
  return rs;
}

Result<ConfigPtr> parseConfig(const Json& json, const Place& at) {
  RETURN_IF_ERROR(Check(json, Type::Object, at));
  auto c = std::make_shared<Config>();
  c->DialTimeout = at.options->dialTimeout;
  ASSIGN_OR_RETURN(c->Auth, ParseAuth(json, at));
  ASSIGN_OR_RETURN(const Json* hosts, Required(json, "hosts", Type::Array, at));
  ASSIGN_OR_RETURN(std::vector<Host> members, parseMembers(*hosts, at.Key("hosts")));
  // Must stand before front(), which is undefined on an empty vector.
  if (members.empty())
    return std::unexpected(scrivel::NewStackError(
        "Bad configuration document: `%v` is empty; it must hold at least one member document.",
        at.Key("hosts").path));
  // Only the first host is kept. The others have still been parsed, so a malformed one fails the
  // whole document.
  c->Host = std::move(members.front());
  ASSIGN_OR_RETURN(c->state, parseState(json, at));
  ASSIGN_OR_RETURN(c->Id, RequiredText(json, "rsId", at));
  return c;
}

Result<ShardPtr> parseShard(const Json& json, const Place& at) {
  RETURN_IF_ERROR(Check(json, Type::Object, at));
  // One object holds the keys of both the shard and its replica set, so the same `json` and `at`
  // are passed on. The id is read first because parseReplicaSet needs it.
  ASSIGN_OR_RETURN(std::string id, RequiredText(json, "rsId", at));
  ASSIGN_OR_RETURN(ReplicaSetPtr rs, parseReplicaSet(id, json, at));
  ASSIGN_OR_RETURN(std::string name, RequiredText(json, "shardName", at));
  auto s = std::make_shared<Shard>();
  s->Name = std::move(name);
  s->RS = std::move(rs);
  return s;
}

Result<VexnoSPtr> parseVexnoS(const Json& json, const Place& at) {
  // Host and credentials share one flat object here. parseMember also does the object check for
  // it.
  ASSIGN_OR_RETURN(Host host, parseMember(json, at));
  ASSIGN_OR_RETURN(Auth auth, ParseAuth(json, at));
  auto r = std::make_shared<VexnoS>();
  r->Host = std::move(host);
  r->Auth = std::move(auth);
  r->DialTimeout = at.options->dialTimeout;
  return r;
}

Result<std::pair<ClusterPtr, std::vector<ReplicablePtr>>> parseCluster(const Json& json, const Place& at) {
  RETURN_IF_ERROR(Check(json, Type::Object, at));
  auto c = std::make_shared<Cluster>();
  std::vector<ReplicablePtr> sources;
  ASSIGN_OR_RETURN(c->Id, RequiredText(json, "clusterId", at));
  ASSIGN_OR_RETURN(c->SyncPointRequired, RequiredBool(json, "syncPointRequired", at));

  ASSIGN_OR_RETURN(const Json* routers, Required(json, "vexnoses", Type::Array, at));
  for (size_t i = 0; i < routers->size(); ++i) {
    ASSIGN_OR_RETURN(VexnoSPtr r, parseVexnoS((*routers)[i], at.Key("vexnoses").Index(i)));
    c->VexnoEsses.push_back(std::move(r));
  }
  ASSIGN_OR_RETURN(const Json* configs, Required(json, "configs", Type::Array, at));
  for (size_t i = 0; i < configs->size(); ++i) {
    ASSIGN_OR_RETURN(ConfigPtr cfg, parseConfig((*configs)[i], at.Key("configs").Index(i)));
    // Copy first, then move: the cluster and the source list share one record, and the move leaves
    // cfg empty.
    c->Configs.push_back(cfg);
    sources.push_back(std::move(cfg));
  }
  ASSIGN_OR_RETURN(const Json* shards, Required(json, "shards", Type::Array, at));
  for (size_t i = 0; i < shards->size(); ++i) {
    ASSIGN_OR_RETURN(ShardPtr s, parseShard((*shards)[i], at.Key("shards").Index(i)));
    c->Shards.push_back(s);
    sources.push_back(std::move(s));
  }
  return std::pair<ClusterPtr, std::vector<ReplicablePtr>>{std::move(c), std::move(sources)};
}

Result<ConfPtr> ParseConf(const Json& json, const ParseOptions& options) {
  // Every Place derived from this one keeps the pointer to `options`, so none may outlive the
  // call.
  const Place top{"", &options};
  auto conf = std::make_shared<Conf>();
  // A document that is no object (the text null, say) lacks isPrimary.
  ASSIGN_OR_RETURN(conf->IsPrimary, RequiredBool(json, "isPrimary", top));

  ASSIGN_OR_RETURN(const Json* sets, Required(json, "replicaSets", Type::Object, top));
  for (const auto& [id, doc] : sets->items()) {
    ASSIGN_OR_RETURN(ReplicaSetPtr rs, parseReplicaSet(id, doc, top.Key("replicaSets").Key(id)));
    conf->ReplicaSets.push_back(rs);
    conf->Replicables.push_back(std::move(rs));
  }

  ASSIGN_OR_RETURN(const Json* clusters, Required(json, "clusters", Type::Array, top));
  for (size_t i = 0; i < clusters->size(); ++i) {
    ASSIGN_OR_RETURN(auto c, parseCluster((*clusters)[i], top.Key("clusters").Index(i)));
    conf->Clusters.push_back(std::move(c.first));
    // Replicables ends up with all replica sets first, then each cluster's sources in document
    // order.
    for (auto& r : c.second) conf->Replicables.push_back(std::move(r));
  }
  return ConfPtr(std::move(conf));
}

// Asks each source for its ClusterId() and does not look at the Clusters list, so a cluster with
// neither configs nor shards contributes nothing to match.
bool Conf::Contains(std::string_view clusterId) const {
  for (const auto& r : Replicables)
    if (r->ClusterId() == clusterId) return true;
  return false;
}

}  // namespace conf
