// Reaching a backup source or a query router, and locating its oplog.
// Credentials travel in the DialInfo only, never in an address or a text.
#include <string>
#include <vector>

#include "components/conf/conf.h"
#include "scrivel/format.h"

namespace conf {
namespace {

// Builds the DialInfo for each dial here. With direct false the addresses are seeds from which the
// rest of the set is discovered; with direct true the session stays on the one address given.
// Credentials are copied on each call, so a changed Auth takes effect at the next dial.
vexno::DialInfo Request(std::vector<std::string> addrs, bool direct, const Auth& auth,
                        std::chrono::milliseconds timeout) {
  vexno::DialInfo info;
  info.Addrs = std::move(addrs);
  info.Direct = direct;
  info.Timeout = timeout;
  info.Username = auth.Username;
  info.Password = auth.Password;
  return info;
}

}  // namespace

Result<vexno::Session> ReplicaSet::DialPrimary() const {
  std::vector<std::string> addrs;
  addrs.reserve(Members.size());
  for (const auto& m : Members) addrs.push_back(m.Address());
  auto s = vexno::Dial(Request(addrs, false, this->Auth, DialTimeout));
  // The library's error is wrapped with the set's id and addresses; the DialInfo stays out of the
  // text because it holds the password.
  if (!s)
    return std::unexpected(scrivel::NewStackError("Error dialing to replica set. RsId: %v Hosts: %v Err: %v", Id,
                                                  addrs, s.error()));
  s->SetMode(vexno::Mode::Strong);
  return s;
}

Result<vexno::Session> ReplicaSet::Dial() const { return DialPrimary(); }

Result<vexno::Session> ReplicaSet::DialSyncEligible() const {
  for (const auto& m : Members) {
    if (!m.SyncEligible) continue;
    // Only the first eligible member is tried: its failure is the answer.
    auto s = vexno::Dial(Request({m.Address()}, true, this->Auth, DialTimeout));
    // Unlike DialPrimary, this hands back the library's error without wrapping it.
    if (!s) return s;
    // The eligible member may be a secondary, so the session must not insist on the primary.
    s->SetMode(vexno::Mode::Eventual);
    return s;
  }
  // Reached when no member is eligible or the set has no members.
  return DialPrimary();
}

Result<vexno::Collection> ReplicaSet::Oplog(const vexno::Session& session) const {
  vexno::Collection oplog = session.DB("local").C("oplog.rs");
  // An error from the lookup returns here, so a failed count is not reported as a missing oplog.
  ASSIGN_OR_RETURN(bool exists, collExists(oplog));
  if (!exists)
    return std::unexpected(scrivel::NewStackError("`local.oplog.rs` does not seem to exist. RsId: %v Live Servers %v",
                                                  Id, session.LiveServers()));
  return oplog;
}

// Leaves the session in the library's default mode and its error unwrapped.
Result<vexno::Session> Config::Dial() const {
  return vexno::Dial(Request({this->Host.Address()}, true, this->Auth, DialTimeout));
}

Result<vexno::Session> Config::DialSyncEligible() const { return Dial(); }

Result<vexno::Collection> Config::Oplog(const vexno::Session& session) const {
  vexno::Collection oplog = session.DB("local").C("oplog.$main");
  ASSIGN_OR_RETURN(bool exists, collExists(oplog));
  if (!exists)
    return std::unexpected(scrivel::NewStackError(
        "`local.oplog.$main` does not seem to exist. RsId: %v Live Servers: %v", Id, session.LiveServers()));
  return oplog;
}

Result<vexno::Session> VexnoS::Dial() const {
  return vexno::Dial(Request({this->Host.Address()}, true, this->Auth, DialTimeout));
}

// Looks for the full name, such as local.oplog.rs, in system.namespaces of the same database, so a
// collection that exists but is empty still counts as present.
Result<bool> collExists(const vexno::Collection& coll) {
  vexno::Collection namespaces = coll.DB().C("system.namespaces");
  vexno::DocumentBuilder selector;
  selector.AppendString("name", coll.FullName());
  auto n = namespaces.Count(selector.Build());
  if (!n)
    return std::unexpected(scrivel::NewStackError("Count on \"system.namespaces\" for {name: \"%v\"} failed. Err: %v",
                                                  coll.FullName(), n.error().Text()));
  return *n > 0;
}

}  // namespace conf
