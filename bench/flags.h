// Command-line flags of the benchmark programs.
#pragma once

#include <cstring>

namespace benchflags {

// The value of a "--name=value" argument when `arg` is that flag; null
// otherwise. `flag` includes the "=".
inline const char* FlagValue(const char* arg, const char* flag) {
  size_t n = std::strlen(flag);
  return std::strncmp(arg, flag, n) == 0 ? arg + n : nullptr;
}

}  // namespace benchflags
