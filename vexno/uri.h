// UriBuilder: the text of a connection URI for the client library, so that
// code outside this folder (benchmarks' raw baselines, the test server's
// own tests) never spells the library's scheme or option names.
//
// The text never carries credentials: user names and passwords go to the
// library through its API (see Dial), never into a URI string.
//
// A plain value; not safe for concurrent mutation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vexno {

class UriBuilder {
 public:
  // `addrs`: "host:port" each, used as given.
  explicit UriBuilder(std::vector<std::string> addrs) : addrs_(std::move(addrs)) {}

  // true: the one address alone, whatever its role; false: the addresses
  // are seeds of a replica set, which is discovered.
  UriBuilder& Direct(bool direct) {
    direct_ = direct;
    return *this;
  }
  // The replica set's name, when the servers must belong to it.
  UriBuilder& ReplicaSet(std::string name) {
    replicaSet_ = std::move(name);
    return *this;
  }
  // How long to look for a suitable server.
  UriBuilder& SelectionTimeout(std::chrono::milliseconds t) {
    selectionTimeout_ = t;
    return *this;
  }
  UriBuilder& ConnectTimeout(std::chrono::milliseconds t) {
    connectTimeout_ = t;
    return *this;
  }
  // How long one socket operation may wait.
  UriBuilder& SocketTimeout(std::chrono::milliseconds t) {
    socketTimeout_ = t;
    return *this;
  }
  // Whether the library may send a failed write a second time.
  UriBuilder& RetryWrites(bool retry) {
    retryWrites_ = retry;
    return *this;
  }

  // The URI: the scheme, the addresses joined by ",", "/", then "?" and the
  // options set, in the order of the setters above, joined by "&".
  std::string Text() const;

 private:
  std::vector<std::string> addrs_;
  std::optional<bool> direct_;
  std::optional<std::string> replicaSet_;
  std::optional<std::chrono::milliseconds> selectionTimeout_, connectTimeout_, socketTimeout_;
  std::optional<bool> retryWrites_;
};

}  // namespace vexno
