// Server side of a SCRAM-SHA-256 conversation (RFC 5802/7677) for one
// configured user. One ScramServer serves one conversation on one
// connection; it is not shared between threads.
#pragma once

#include <optional>
#include <string>

namespace vexno_test::internal {

class ScramServer {
 public:
  ScramServer(std::string user, std::string password);

  struct Result {
    std::string payload;  // the server's message
    bool done = false;    // the conversation has ended successfully
  };
  // Feeds the client's next message. None when authentication fails (bad
  // user, bad proof, malformed message, or a step out of order).
  // `skip_empty_exchange`: finish with the server signature instead of
  // waiting for the client's empty closing message.
  std::optional<Result> Step(const std::string& client_message, bool skip_empty_exchange);

 private:
  enum class State { kFirst, kFinal, kClosing, kDone };
  State state_ = State::kFirst;
  std::string user_, password_;
  std::string client_first_bare_, server_first_, nonce_, salt_;
  int iterations_ = 4096;
};

}  // namespace vexno_test::internal
