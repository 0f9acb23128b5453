// Command-line flags of the benchmark programs, and the default agent
// binary of those that start it.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>

namespace benchflags {

// The value of a "--name=value" argument when `arg` is that flag; null
// otherwise. `flag` includes the "=".
inline const char* FlagValue(const char* arg, const char* flag) {
  size_t n = std::strlen(flag);
  return std::strncmp(arg, flag, n) == 0 ? arg + n : nullptr;
}

// The agent binary of the build tree this benchmark program was built in:
// <build>/bench/bench_x -> <build>/agent/agent.
inline std::string AgentInBuildTree() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "agent" / "agent").string();
}

}  // namespace benchflags
