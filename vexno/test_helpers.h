// Helpers shared by the tests of vexno/ (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/vexno_server.h"
#include "vexno/bson.h"
#include "vexno/session.h"

namespace vexno::testing {

inline Document J(std::string_view json) {
  auto d = Document::FromJson(json);
  if (!d) ADD_FAILURE() << "bad JSON in test: " << json << ": " << d.error().Text();
  return d ? *d : Document();
}

inline vexno_test::Bson ToBson(const Document& d) {
  return vexno_test::Bson(reinterpret_cast<const char*>(d.data()), d.size());
}

inline Document FromBson(const vexno_test::Bson& b) {
  auto d = Document::FromBytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
  if (!d) ADD_FAILURE() << "server handed back invalid BSON";
  return d ? *d : Document();
}

inline std::unique_ptr<vexno_test::Server> StartServer(const vexno_test::Options& o = {}) {
  auto s = vexno_test::Server::Start(o);
  if (!s) {
    ADD_FAILURE() << "test server: " << s.error();
    return nullptr;
  }
  return std::move(*s);
}

// Polls `cond` every 10 ms until it holds or `limit` passes. The limit
// only guards against a hang; nothing here measures speed.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The most recent command of this name that the server received.
inline std::optional<vexno_test::ReceivedCommand> LastCommand(const vexno_test::Server& s, std::string_view name) {
  auto cmds = s.RecentCommands();
  for (auto it = cmds.rbegin(); it != cmds.rend(); ++it)
    if (it->name == name) return *it;
  return std::nullopt;
}

}  // namespace vexno::testing
