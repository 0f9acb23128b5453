#include "components/conf/parse.h"

#include <cmath>
#include <limits>
#include <optional>

namespace conf {
namespace {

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
  return "no JSON value";
}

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
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

scrivel::Error Breach(const Place& at, const char* found, Type want) {
  return scrivel::NewStackError("Bad configuration document: `%v` is %v; it must be %v.", at.path, found, Want(want));
}

// Checks that `v` (the value at `at`) has type `t`.
scrivel::Error Check(const Json& v, Type t, const Place& at) {
  if (Is(v, t)) return {};
  return Breach(at, Found(v), t);
}

// The value of a required key of type `t`.
[[nodiscard]] Result<const Json*> Required(const Json& obj, std::string_view key, Type t, const Place& at) {
  Place p = at.Key(key);
  const Json* v = Lookup(obj, key);
  if (v == nullptr) return std::unexpected(Breach(p, "missing", t));
  if (auto err = Check(*v, t, p); !err.ok()) return std::unexpected(err);
  return v;
}

// An integer literal that fits a signed 64-bit integer, read exactly. The
// server writes hashes as integer literals, and a hash above 2^53 taken
// through a double would no longer match its own entry.
std::optional<int64_t> ExactInteger(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// A number as a 64-bit integer: exact for an integer literal in range, by the
// double rule (ToInt64) for every other number.
int64_t Int64Of(const Json& v) {
  if (auto exact = ExactInteger(v)) return *exact;
  return ToInt64(v.get<double>());
}

// A number as a sign-extended 32-bit integer, with ToInt32's range rule.
int64_t Int32Of(const Json& v) {
  if (auto exact = ExactInteger(v)) {
    if (*exact < std::numeric_limits<int32_t>::min() || *exact > std::numeric_limits<int32_t>::max())
      return std::numeric_limits<int32_t>::min();
    return *exact;
  }
  return ToInt32(v.get<double>());
}

[[nodiscard]] Result<std::string> RequiredText(const Json& obj, std::string_view key, const Place& at) {
  auto v = Required(obj, key, Type::Text, at);
  if (!v) return std::unexpected(v.error());
  return (*v)->get_ref<const std::string&>();
}

[[nodiscard]] Result<bool> RequiredBool(const Json& obj, std::string_view key, const Place& at) {
  auto v = Required(obj, key, Type::Boolean, at);
  if (!v) return std::unexpected(v.error());
  return (*v)->get<bool>();
}

[[nodiscard]] Result<const Json*> RequiredNumber(const Json& obj, std::string_view key, const Place& at) {
  return Required(obj, key, Type::Number, at);
}

// Credentials: an "auth" that is no object (absent, null, any other type)
// gives empty ones.
[[nodiscard]] Result<Auth> ParseAuth(const Json& json, const Place& at) {
  const Json* a = Lookup(json, "auth");
  if (a == nullptr || !a->is_object()) return Auth{};
  Place p = at.Key("auth");
  auto user = RequiredText(*a, "username", p);
  if (!user) return std::unexpected(user.error());
  auto pass = RequiredText(*a, "password", p);
  if (!pass) return std::unexpected(pass.error());
  return Auth{std::move(*user), std::move(*pass)};
}

// A timestamp document's t and i, numbers both.
[[nodiscard]] Result<std::pair<const Json*, const Json*>> ParseTimestamp(const Json& ts, const Place& at) {
  auto t = RequiredNumber(ts, "t", at);
  if (!t) return std::unexpected(t.error());
  auto i = RequiredNumber(ts, "i", at);
  if (!i) return std::unexpected(i.error());
  return std::pair{*t, *i};
}

}  // namespace

Place Place::Key(std::string_view key) const {
  return Place{path.empty() ? std::string(key) : path + "." + std::string(key), options};
}

Place Place::Index(size_t i) const { return Place{path + "[" + std::to_string(i) + "]", options}; }

int64_t ToInt64(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(d >= -kLimit && d < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int64_t ToInt32(double d) {
  constexpr double kLimit = 2147483648.0;  // 2^31
  if (!(d >= -kLimit && d < kLimit)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

Result<Host> parseMember(const Json& memberDoc, const Place& at) {
  Host h;
  if (auto err = Check(memberDoc, Type::Object, at); !err.ok()) return std::unexpected(err);
  auto name = RequiredText(memberDoc, "hostname", at);
  if (!name) return std::unexpected(name.error());
  h.Hostname = std::move(*name);
  auto port = RequiredNumber(memberDoc, "port", at);
  if (!port) return std::unexpected(port.error());
  h.Port = Int64Of(**port);
  if (const Json* se = Lookup(memberDoc, "syncEligible")) {
    if (auto err = Check(*se, Type::Boolean, at.Key("syncEligible")); !err.ok()) return std::unexpected(err);
    h.SyncEligible = se->get<bool>();
  }
  return h;
}

Result<std::vector<Host>> parseMembers(const Json& memberDocs, const Place& at) {
  if (auto err = Check(memberDocs, Type::Array, at); !err.ok()) return std::unexpected(err);
  std::vector<Host> hosts;
  hosts.reserve(memberDocs.size());
  for (size_t i = 0; i < memberDocs.size(); ++i) {
    auto h = parseMember(memberDocs[i], at.Index(i));
    if (!h) return std::unexpected(h.error());
    hosts.push_back(std::move(*h));
  }
  return hosts;
}

Result<std::vector<slice::OplogIDPtr>> parseCommonPoints(const Json& points, const Place& at) {
  if (auto err = Check(points, Type::Array, at); !err.ok()) return std::unexpected(err);
  std::vector<slice::OplogIDPtr> out;
  out.reserve(points.size());
  for (size_t n = 0; n < points.size(); ++n) {
    const Place p = at.Index(n);
    const Json& point = points[n];
    if (auto err = Check(point, Type::Object, p); !err.ok()) return std::unexpected(err);
    auto ts = Required(point, "ts", Type::Object, p);
    if (!ts) return std::unexpected(ts.error());
    auto ti = ParseTimestamp(**ts, p.Key("ts"));
    if (!ti) return std::unexpected(ti.error());
    auto h = RequiredNumber(point, "h", p);
    if (!h) return std::unexpected(h.error());
    // (t << 32) + i, wrapping.
    const uint64_t t = static_cast<uint64_t>(Int64Of(*ti->first));
    const uint64_t i = static_cast<uint64_t>(Int64Of(*ti->second));
    out.push_back(std::make_shared<const slice::OplogID>(
        slice::OplogID{static_cast<int64_t>((t << 32) + i), Int64Of(**h)}));
  }
  return out;
}

Result<StatePtr> parseState(const Json& json, const Place& at) {
  auto s = std::make_shared<State>();
  auto sync = Required(json, "sync", Type::Object, at);
  if (!sync) return std::unexpected(sync.error());
  const Place syncAt = at.Key("sync");
  auto required = RequiredNumber(**sync, "required", syncAt);
  if (!required) return std::unexpected(required.error());
  switch (Int64Of(**required)) {
    case 0:
      s->RunOplog = true;
      break;
    case 2:
      s->RunOplog = true;
      s->RunSync = true;
      break;
    case 3: {
      auto id = RequiredText(**sync, "syncId", syncAt);
      if (!id) return std::unexpected(id.error());
      s->RunOplog = true;
      s->RunFetch = true;
      s->MissingSyncId = std::move(*id);
      break;
    }
    default:  // 1 and every other value: no flag
      break;
  }

  if (const Json* cp = Lookup(json, "commonPoints")) {
    auto points = parseCommonPoints(*cp, at.Key("commonPoints"));
    if (!points) return std::unexpected(points.error());
    s->RunOplog = false;
    s->TestCommonPoints = true;
    s->CommonPoints = std::move(*points);
  }

  const Json* ts = Lookup(json, "lastOplogSliceTimestamp");
  const Json* hash = Lookup(json, "lastOplogHash");
  if (ts != nullptr && hash != nullptr) {
    const Place tsAt = at.Key("lastOplogSliceTimestamp");
    if (auto err = Check(*ts, Type::Object, tsAt); !err.ok()) return std::unexpected(err);
    auto ti = ParseTimestamp(*ts, tsAt);
    if (!ti) return std::unexpected(ti.error());
    if (auto err = Check(*hash, Type::Number, at.Key("lastOplogHash")); !err.ok()) return std::unexpected(err);
    // (t << 32) | i with both sign-extended from 32 bits: an i of 2^31 or
    // more sets every high bit.
    const uint64_t t = static_cast<uint64_t>(Int32Of(*ti->first));
    const uint64_t i = static_cast<uint64_t>(Int32Of(*ti->second));
    s->LastOplogId = std::make_shared<const slice::OplogID>(
        slice::OplogID{static_cast<int64_t>((t << 32) | i), Int64Of(*hash)});
  }
  return s;
}

Result<ReplicaSetPtr> parseReplicaSet(const std::string& id, const Json& json, const Place& at) {
  if (auto err = Check(json, Type::Object, at); !err.ok()) return std::unexpected(err);
  auto rs = std::make_shared<ReplicaSet>();
  rs->Id = id;
  rs->DialTimeout = at.options->dialTimeout;
  auto hosts = Required(json, "hosts", Type::Array, at);
  if (!hosts) return std::unexpected(hosts.error());
  auto members = parseMembers(**hosts, at.Key("hosts"));
  if (!members) return std::unexpected(members.error());
  rs->Members = std::move(*members);
  auto auth = ParseAuth(json, at);
  if (!auth) return std::unexpected(auth.error());
  rs->Auth = std::move(*auth);
  auto state = parseState(json, at);
  if (!state) return std::unexpected(state.error());
  rs->state = std::move(*state);
  return rs;
}

Result<ConfigPtr> parseConfig(const Json& json, const Place& at) {
  if (auto err = Check(json, Type::Object, at); !err.ok()) return std::unexpected(err);
  auto c = std::make_shared<Config>();
  c->DialTimeout = at.options->dialTimeout;
  auto auth = ParseAuth(json, at);
  if (!auth) return std::unexpected(auth.error());
  c->Auth = std::move(*auth);
  auto hosts = Required(json, "hosts", Type::Array, at);
  if (!hosts) return std::unexpected(hosts.error());
  auto members = parseMembers(**hosts, at.Key("hosts"));
  if (!members) return std::unexpected(members.error());
  if (members->empty())
    return std::unexpected(scrivel::NewStackError(
        "Bad configuration document: `%v` is empty; it must hold at least one member document.",
        at.Key("hosts").path));
  c->Host = std::move(members->front());
  auto state = parseState(json, at);
  if (!state) return std::unexpected(state.error());
  c->state = std::move(*state);
  auto id = RequiredText(json, "rsId", at);
  if (!id) return std::unexpected(id.error());
  c->Id = std::move(*id);
  return c;
}

Result<ShardPtr> parseShard(const Json& json, const Place& at) {
  if (auto err = Check(json, Type::Object, at); !err.ok()) return std::unexpected(err);
  auto id = RequiredText(json, "rsId", at);
  if (!id) return std::unexpected(id.error());
  auto rs = parseReplicaSet(*id, json, at);
  if (!rs) return std::unexpected(rs.error());
  auto name = RequiredText(json, "shardName", at);
  if (!name) return std::unexpected(name.error());
  auto s = std::make_shared<Shard>();
  s->Name = std::move(*name);
  s->RS = std::move(*rs);
  return s;
}

Result<VexnoSPtr> parseVexnoS(const Json& json, const Place& at) {
  auto host = parseMember(json, at);
  if (!host) return std::unexpected(host.error());
  auto auth = ParseAuth(json, at);
  if (!auth) return std::unexpected(auth.error());
  auto r = std::make_shared<VexnoS>();
  r->Host = std::move(*host);
  r->Auth = std::move(*auth);
  r->DialTimeout = at.options->dialTimeout;
  return r;
}

Result<std::pair<ClusterPtr, std::vector<ReplicablePtr>>> parseCluster(const Json& json, const Place& at) {
  if (auto err = Check(json, Type::Object, at); !err.ok()) return std::unexpected(err);
  auto c = std::make_shared<Cluster>();
  std::vector<ReplicablePtr> sources;
  auto id = RequiredText(json, "clusterId", at);
  if (!id) return std::unexpected(id.error());
  c->Id = std::move(*id);
  auto spr = RequiredBool(json, "syncPointRequired", at);
  if (!spr) return std::unexpected(spr.error());
  c->SyncPointRequired = *spr;

  auto routers = Required(json, "vexnoses", Type::Array, at);
  if (!routers) return std::unexpected(routers.error());
  for (size_t i = 0; i < (*routers)->size(); ++i) {
    auto r = parseVexnoS((**routers)[i], at.Key("vexnoses").Index(i));
    if (!r) return std::unexpected(r.error());
    c->VexnoEsses.push_back(std::move(*r));
  }
  auto configs = Required(json, "configs", Type::Array, at);
  if (!configs) return std::unexpected(configs.error());
  for (size_t i = 0; i < (*configs)->size(); ++i) {
    auto cfg = parseConfig((**configs)[i], at.Key("configs").Index(i));
    if (!cfg) return std::unexpected(cfg.error());
    c->Configs.push_back(*cfg);
    sources.push_back(std::move(*cfg));
  }
  auto shards = Required(json, "shards", Type::Array, at);
  if (!shards) return std::unexpected(shards.error());
  for (size_t i = 0; i < (*shards)->size(); ++i) {
    auto s = parseShard((**shards)[i], at.Key("shards").Index(i));
    if (!s) return std::unexpected(s.error());
    c->Shards.push_back(*s);
    sources.push_back(std::move(*s));
  }
  return std::pair<ClusterPtr, std::vector<ReplicablePtr>>{std::move(c), std::move(sources)};
}

Result<ConfPtr> ParseConf(const Json& json, const ParseOptions& options) {
  const Place top{"", &options};
  auto conf = std::make_shared<Conf>();
  // A document that is no object (the text null, say) lacks isPrimary.
  auto primary = RequiredBool(json, "isPrimary", top);
  if (!primary) return std::unexpected(primary.error());
  conf->IsPrimary = *primary;

  auto sets = Required(json, "replicaSets", Type::Object, top);
  if (!sets) return std::unexpected(sets.error());
  for (const auto& [id, doc] : (*sets)->items()) {
    auto rs = parseReplicaSet(id, doc, top.Key("replicaSets").Key(id));
    if (!rs) return std::unexpected(rs.error());
    conf->ReplicaSets.push_back(*rs);
    conf->Replicables.push_back(std::move(*rs));
  }

  auto clusters = Required(json, "clusters", Type::Array, top);
  if (!clusters) return std::unexpected(clusters.error());
  for (size_t i = 0; i < (*clusters)->size(); ++i) {
    auto c = parseCluster((**clusters)[i], top.Key("clusters").Index(i));
    if (!c) return std::unexpected(c.error());
    conf->Clusters.push_back(std::move(c->first));
    for (auto& r : c->second) conf->Replicables.push_back(std::move(r));
  }
  return ConfPtr(std::move(conf));
}

bool Conf::Contains(std::string_view clusterId) const {
  for (const auto& r : Replicables)
    if (r->ClusterId() == clusterId) return true;
  return false;
}

}  // namespace conf
