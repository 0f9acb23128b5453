// Text forms of the configuration records. None holds a password, and the
// forms of a Conf hold no host name or credential at all.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "components/conf/conf.h"
#include "scrivel/format.h"

namespace conf {
namespace {

// Its length is fixed, so the output shows that a password is set but not how long it is.
constexpr const char* kMask = "******";

// Used for text fields in the "%#v" forms, where quotes keep an empty text visible and mark where
// a value ends.
std::string Quote(std::string_view s) { return scrivel::Sprintf("%#v", s); }

// A reference as "%v" shows it: the address, or <nil>.
std::string Addr(const void* p) {
  if (p == nullptr) return "<nil>";
  char buf[32];
  // The cast to uintmax_t is what %jx requires. A 64-bit address needs at most 19 bytes with its
  // prefix and terminator, so the buffer cannot cut it short.
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// A reference as "%#v" shows it: (*type)(address) or (*type)(nil).
std::string Ref(const char* type, const void* p) {
  return std::string("(") + type + ")(" + (p ? Addr(p) : "nil") + ")";
}

// Shows addresses, not contents: for the types "[]T" and "*T", a list of one record and one null
// gives []T{(*T)(0x10), (*T)(nil)}. An empty list gives []T{}.
template <class T>
std::string RefList(const char* listType, const char* elemType, const std::vector<std::shared_ptr<T>>& items) {
  std::string out = std::string(listType) + "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += Ref(elemType, items[i].get());
  }
  return out + "}";
}

// The "%v" counterpart of RefList, with spaces for commas and no types, as in [0x10 <nil>].
template <class T>
std::string AddrList(const std::vector<std::shared_ptr<T>>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += Addr(items[i].get());
  }
  return out + "]";
}

// The list holds base pointers, so the concrete type has to be asked for at run time. A null
// pointer fails each cast and gets the interface name.
const char* ReplicableType(const Replicable* r) {
  if (dynamic_cast<const ReplicaSet*>(r)) return ReplicaSet::kTypeName;
  if (dynamic_cast<const Config*>(r)) return Config::kTypeName;
  if (dynamic_cast<const Shard*>(r)) return Shard::kTypeName;
  return "conf.Replicable";
}

// The null test comes first because GoString is called through the pointer.
std::string PositionGo(const slice::OplogIDPtr& p) { return p ? p->GoString() : "(*slice.OplogID)(nil)"; }

// `sharp` selects the "%#v" form, with its type name, commas and GoString elements; otherwise
// elements are parted by spaces in plain brackets.
std::string HostList(const std::vector<Host>& hosts, bool sharp) {
  std::string out = sharp ? "[]conf.Host{" : "[";
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += sharp ? ", " : " ";
    out += sharp ? hosts[i].GoString() : hosts[i].String();
  }
  return out + (sharp ? "}" : "]");
}

}  // namespace

std::string Host::Address() const { return scrivel::Sprintf("%v:%v", Hostname, Port); }

std::string Host::String() const { return scrivel::Sprintf("{%v %v %v}", Hostname, Port, SyncEligible); }

std::string Host::GoString() const {
  return scrivel::Sprintf("conf.Host{Hostname:%v, Port:%v, SyncEligible:%v}", Quote(Hostname), Port, SyncEligible);
}

std::string Auth::String() const {
  // An empty password stays empty in the output, so {bob } and {bob ******} tell a missing
  // password from a set one.
  return scrivel::Sprintf("{%v %v}", Username, Password.empty() ? "" : kMask);
}

std::string Auth::GoString() const {
  return scrivel::Sprintf("conf.Auth{Username:%v, Password:%v}", Quote(Username),
                          Quote(Password.empty() ? "" : kMask));
}

std::string State::GoString() const {
  // This form tells an unset list from an empty one: parseState leaves CommonPoints unset without
  // the key, shown as (nil), while an empty array in the document gives {}.
  std::string points = "[]*slice.OplogID(nil)";
  if (CommonPoints) {
    points = "[]*slice.OplogID{";
    for (size_t i = 0; i < CommonPoints->size(); ++i) {
      if (i) points += ", ";
      points += PositionGo((*CommonPoints)[i]);
    }
    points += "}";
  }
  return scrivel::Sprintf(
      "&conf.State{RunOplog:%v, RunSync:%v, RunFetch:%v, TestCommonPoints:%v, LastOplogId:%v, "
      "MissingSyncId:%v, CommonPoints:%v}",
      RunOplog, RunSync, RunFetch, TestCommonPoints, PositionGo(LastOplogId), Quote(MissingSyncId), points);
}

std::string State::String() const {
  // Here an unset list and an empty one look the same, [].
  std::string points = "[";
  if (CommonPoints) {
    for (size_t i = 0; i < CommonPoints->size(); ++i) {
      if (i) points += " ";
      points += (*CommonPoints)[i] ? (*CommonPoints)[i]->String() : "<nil>";
    }
  }
  points += "]";
  return scrivel::Sprintf("&{%v %v %v %v %v %v %v}", RunOplog, RunSync, RunFetch, TestCommonPoints, LastOplogId,
                          MissingSyncId, points);
}

// The state appears only as an address, so its contents have to be printed separately through
// State's own forms.
std::string ReplicaSet::String() const {
  return scrivel::Sprintf("&{%v %v %v %v}", Id, HostList(this->Members, false), this->Auth.String(),
                          Addr(state.get()));
}

std::string ReplicaSet::GoString() const {
  return scrivel::Sprintf("&conf.ReplicaSet{Id:%v, Members:%v, Auth:%v, state:%v}", Quote(Id),
                          HostList(this->Members, true), this->Auth.GoString(), Ref(State::kTypeName, state.get()));
}

std::string Config::String() const {
  return scrivel::Sprintf("&{%v %v %v %v}", Id, this->Auth.String(), this->Host.String(), Addr(state.get()));
}

std::string Config::GoString() const {
  return scrivel::Sprintf("&conf.Config{Id:%v, Auth:%v, Host:%v, state:%v}", Quote(Id), this->Auth.GoString(),
                          this->Host.GoString(), Ref(State::kTypeName, state.get()));
}

// Printing the replica set as an address keeps its hosts and user name out of the shard's text.
std::string Shard::String() const { return scrivel::Sprintf("&{%v %v}", Name, Addr(RS.get())); }

// The field RS is printed under the label ReplicaSet.
std::string Shard::GoString() const {
  return scrivel::Sprintf("&conf.Shard{Name:%v, ReplicaSet:%v}", Quote(Name), Ref(ReplicaSet::kTypeName, RS.get()));
}

std::string VexnoS::String() const { return scrivel::Sprintf("&{%v %v}", this->Host.String(), this->Auth.String()); }

std::string VexnoS::GoString() const {
  return scrivel::Sprintf("&conf.VexnoS{Host:%v, Auth:%v}", this->Host.GoString(), this->Auth.GoString());
}

// Routers, configs and shards are given as addresses. Expanding them would bring their host names
// and user names into the text.
std::string Cluster::String() const {
  return scrivel::Sprintf("&{%v %v %v %v %v}", Id, AddrList(VexnoEsses), AddrList(Configs), AddrList(Shards),
                          SyncPointRequired);
}

std::string Cluster::GoString() const {
  return scrivel::Sprintf("&conf.Cluster{Id:%v, VexnoEsses:%v, Configs:%v, Shards:%v, SyncPointRequired:%v}",
                          Quote(Id), RefList("[]*conf.VexnoS", VexnoS::kTypeName, VexnoEsses),
                          RefList("[]*conf.Config", Config::kTypeName, Configs),
                          RefList("[]*conf.Shard", Shard::kTypeName, Shards), SyncPointRequired);
}

std::string Conf::String() const {
  return scrivel::Sprintf("&{%v %v %v %v}", IsPrimary, AddrList(Replicables), AddrList(ReplicaSets),
                          AddrList(Clusters));
}

// RefList takes one element type for the whole list, but Replicables mixes replica sets, configs
// and shards, so the loop picks the type for each element.
std::string Conf::GoString() const {
  std::string replicables = "[]conf.Replicable{";
  for (size_t i = 0; i < Replicables.size(); ++i) {
    if (i) replicables += ", ";
    replicables += Ref(ReplicableType(Replicables[i].get()), Replicables[i].get());
  }
  replicables += "}";
  return scrivel::Sprintf("&conf.Conf{IsPrimary:%v, Replicables:%v, ReplicaSets:%v, Clusters:%v}", IsPrimary,
                          replicables, RefList("[]*conf.ReplicaSet", ReplicaSet::kTypeName, ReplicaSets),
                          RefList("[]*conf.Cluster", Cluster::kTypeName, Clusters));
}

}  // namespace conf
