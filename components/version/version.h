// The agent's version: fixed at build time, printed in the start-up banner
// and sent with every request to the backup server.
#pragma once

#include <string_view>

namespace version {

inline constexpr std::string_view kAgentVersion = "v20130701.2";

}  // namespace version
