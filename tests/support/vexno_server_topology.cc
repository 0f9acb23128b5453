// Members and the primary: the handshake, build and status commands, and
// the controls that stop, restart and promote members.
#include <chrono>

#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

// Serves two spellings of one command: a request whose lname is "hello" gets isWritablePrimary,
// any other name gets ismaster with the same value. helloOk is echoed when the request asks for it
// or is "hello" itself.
Reply Server::Impl::Hello(const Request& req) {
  auto b = NewBson();
  bson_t* o = b.get();
  bool hello = req.lname == "hello";
  const Member& m = *req.member;
  bool writable = Writable(m);
  if (AsBool(req.Get("helloOk")) || hello) BSON_APPEND_BOOL(o, "helloOk", true);
  BSON_APPEND_BOOL(o, hello ? "isWritablePrimary" : "ismaster", writable);
  if (opts.topology == Topology::kRouter) BSON_APPEND_UTF8(o, "msg", "isdbgrid");
  if (IsSet()) {
    bson_t hosts;
    // Nothing may be appended to o while hosts is open; libbson requires the child array to be
    // ended first.
    BSON_APPEND_ARRAY_BEGIN(o, "hosts", &hosts);
    for (size_t i = 0; i < members.size(); ++i) AppendStr(&hosts, std::to_string(i), Address(int(i)));
    bson_append_array_end(o, &hosts);
    AppendStr(o, "setName", opts.set_name);
    BSON_APPEND_INT32(o, "setVersion", 1);
    // This is the plain opposite of writable, so with no primary a member that can't take writes
    // still reports itself as a secondary.
    BSON_APPEND_BOOL(o, "secondary", !writable);
    // Loaded once, so the test and the address use the same index even if SetPrimary runs
    // meanwhile. At -1 the field is left out.
    int p = primary.load();
    if (p >= 0) AppendStr(o, "primary", Address(p));
    AppendStr(o, "me", Address(m.index));
  }
  BSON_APPEND_INT32(o, "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(o, "maxMessageSizeBytes", int32_t(kMaxMessage));
  BSON_APPEND_INT32(o, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(o, "localTime",
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  // Drivers take a missing session timeout as a server without sessions, so the field appears only
  // when the option is on.
  if (opts.sessions) BSON_APPEND_INT32(o, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(o, "connectionId", req.conn->id);
  BSON_APPEND_INT32(o, "minWireVersion", 0);
  BSON_APPEND_INT32(o, "maxWireVersion", opts.max_wire_version);
  BSON_APPEND_BOOL(o, "readOnly", false);
  // The mechanism list is sent only when the request names exactly "admin." plus the configured
  // user: for user "bob" that is "admin.bob". Any other name gets a normal reply without the
  // field, not an error.
  if (!opts.user.empty()) {
    if (auto mechs = AsString(req.Get("saslSupportedMechs")); mechs && *mechs == "admin." + opts.user) {
      bson_t arr;
      BSON_APPEND_ARRAY_BEGIN(o, "saslSupportedMechs", &arr);
      BSON_APPEND_UTF8(&arr, "0", "SCRAM-SHA-256");
      bson_append_array_end(o, &arr);
    }
  }
  return Ok(o);
}

// versionArray spells out the version string as numbers with a fourth element of 0. Change the two
// together, and the string in ServerStatus with them.
Reply Server::Impl::BuildInfo() {
  auto b = NewBson();
  BSON_APPEND_UTF8(b.get(), "version", "5.0.0");
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(b.get(), "versionArray", &arr);
  BSON_APPEND_INT32(&arr, "0", 5);
  BSON_APPEND_INT32(&arr, "1", 0);
  BSON_APPEND_INT32(&arr, "2", 0);
  BSON_APPEND_INT32(&arr, "3", 0);
  bson_append_array_end(b.get(), &arr);
  BSON_APPEND_INT32(b.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
  return Ok(b.get());
}

Reply Server::Impl::ServerStatus(const Request& req) {
  auto b = NewBson();
  BSON_APPEND_UTF8(b.get(), "host", Address(req.member->index).c_str());
  BSON_APPEND_UTF8(b.get(), "version", "5.0.0");
  BSON_APPEND_UTF8(b.get(), "process", opts.topology == Topology::kRouter ? "router" : "server");
  return Ok(b.get());
}

// Lists every member by index, whichever one is asked; the request's member changes only which
// entry carries "self". With three members, primary 0 and member 2 stopped, the states are 1, 2
// and 8.
Reply Server::Impl::ReplSetGetStatus(const Request& req) {
  if (!IsSet()) return Error(76, "not running with --replSet");
  auto b = NewBson();
  AppendStr(b.get(), "set", opts.set_name);
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(b.get(), "members", &arr);
  for (size_t i = 0; i < members.size(); ++i) {
    bson_t d;
    std::string k = std::to_string(i);
    bson_append_document_begin(&arr, k.c_str(), int(k.size()), &d);
    BSON_APPEND_INT32(&d, "_id", int32_t(i));
    AppendStr(&d, "name", Address(int(i)));
    // Read once per member so that health, state and stateStr agree with each other.
    bool up = members[i]->running;
    BSON_APPEND_DOUBLE(&d, "health", up ? 1.0 : 0.0);
    bool prim = primary.load() == int(i);
    // The running test comes first, so a stopped member reports 8 even while primary still names
    // it.
    BSON_APPEND_INT32(&d, "state", !up ? 8 : (prim ? 1 : 2));
    BSON_APPEND_UTF8(&d, "stateStr", !up ? "(not reachable/healthy)" : (prim ? "PRIMARY" : "SECONDARY"));
    if (int(i) == req.member->index) BSON_APPEND_BOOL(&d, "self", true);
    bson_append_document_end(&arr, &d);
  }
  bson_append_array_end(b.get(), &arr);
  return Ok(b.get());
}

int Server::MemberCount() const { return int(impl_->members.size()); }

// at() throws std::out_of_range for a bad index. A negative one turns into a huge size_t and
// throws as well.
uint16_t Server::Port(int member) const { return impl_->members.at(size_t(member))->port; }

// The discarded at() call is the range check: it throws before the index reaches the inner
// Address.
std::string Server::Address(int member) const {
  (void)impl_->members.at(size_t(member));
  return impl_->Address(member);
}

std::vector<std::string> Server::Addresses() const {
  std::vector<std::string> out;
  for (int i = 0; i < MemberCount(); ++i) out.push_back(Address(i));
  return out;
}

std::string Server::MemberName(int member) const { return impl_->members.at(size_t(member))->name; }

// Without a set the answer is member 0; with one it can be -1, meaning no primary.
int Server::Primary() const { return impl_->IsSet() ? impl_->primary.load() : 0; }

// Accepts -1, which leaves the set without a primary, up to the last index: -1 to 2 for three
// members. Other values, and calls without a set, are ignored silently.
void Server::SetPrimary(int member) {
  if (impl_->IsSet() && member >= -1 && member < MemberCount()) impl_->primary = member;
}

void Server::StopMember(int member) { impl_->Stop(*impl_->members.at(size_t(member))); }

// Restarting a running member succeeds and changes nothing; otherwise the result is that of
// Listen.
std::expected<void, std::string> Server::RestartMember(int member) {
  Member& m = *impl_->members.at(size_t(member));
  if (m.running) return {};
  // The accept thread of the previous run must end before Listen starts the member again. The
  // joinable test covers a thread that was already joined.
  if (m.acceptor.joinable()) m.acceptor.join();
  return impl_->Listen(m);
}

bool Server::IsRunning(int member) const { return impl_->members.at(size_t(member))->running; }

}  // namespace vexno_test
