// The diagnostics listener: runtime profiles over HTTP on 127.0.0.1 only.
//
// Serves an index, the process's command line, a CPU profile taken on
// request (pprof format) and a lookup of code addresses to function names.
// It serves nothing of the agent's own state and changes nothing.
//
// StartDiagnostics starts the listener on its own thread and returns at
// once. When serving ends (it only ends on failure, e.g. the port is
// taken) the error's text and a line feed are written to `out` and the
// thread ends; nothing restarts it.
#pragma once

#include <cstdio>
#include <string>

namespace agent {

void StartDiagnostics(int port = 6060, std::FILE* out = stdout);

}  // namespace agent
