// The fuzz build parses configuration documents but carries no database
// client: every dial and oplog lookup there fails with this error.
#include "components/conf/conf.h"

namespace conf {
namespace {

scrivel::Error Unavailable() { return scrivel::Error::Plain("this build has no database client"); }

}  // namespace

Result<vexno::Session> ReplicaSet::DialPrimary() const { return std::unexpected(Unavailable()); }
Result<vexno::Session> ReplicaSet::Dial() const { return std::unexpected(Unavailable()); }
Result<vexno::Session> ReplicaSet::DialSyncEligible() const { return std::unexpected(Unavailable()); }
Result<vexno::Collection> ReplicaSet::Oplog(const vexno::Session&) const { return std::unexpected(Unavailable()); }
Result<vexno::Session> Config::Dial() const { return std::unexpected(Unavailable()); }
Result<vexno::Session> Config::DialSyncEligible() const { return std::unexpected(Unavailable()); }
Result<vexno::Collection> Config::Oplog(const vexno::Session&) const { return std::unexpected(Unavailable()); }
Result<vexno::Session> VexnoS::Dial() const { return std::unexpected(Unavailable()); }
Result<bool> collExists(const vexno::Collection&) { return std::unexpected(Unavailable()); }

}  // namespace conf
