// The agent's entry: banner, thread limit, settings, backup-server client,
// logger, supervisor, optional diagnostics listener, then the endless
// supervisor loop. Reads no command line and no environment.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent/agent.h"
#include "agent/diagnostics.h"
#include "components/logger/logger.h"
#include "components/mothership/mothership.h"
#include "components/mothership/transport.h"
#include "components/settings/settings.h"
#include "components/version/version.h"
#include "scrivel/format.h"

namespace {

constexpr const char* kSettingsFile = "local.config";
constexpr int kThreadLimit = 8;

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// At most kThreadLimit threads run at once: the process (and every thread
// it starts later) is kept to at most that many processors.
void LimitThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  if (CPU_COUNT(&set) <= kThreadLimit) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < kThreadLimit; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  sched_setaffinity(0, sizeof limited, &limited);
}

std::string Get(const settings::Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

}  // namespace

int main() {
  // The process-wide state of the backup-server connection, in its order:
  // the HTTP client, the host name, this run's session id.
  mothership::client();
  mothership::localHostname();
  mothership::sessionId();

  Print(scrivel::Sprintf("Starting backup agent version %s\n", version::kAgentVersion));
  LimitThreads();

  auto config = settings::ReadConfig(kSettingsFile);
  if (!config) {
    Print(scrivel::Sprintf("Error opening config file. Looking for `%v`\n", kSettingsFile));
    return 1;
  }
  auto client = mothership::Mothership::NewMothership(Get(*config, "apiKey"), Get(*config, "mothership"), Get(*config, "https"));
  if (!client) {
    Print("Unable to instantiate the agent. Err: " + client.error().Text() + "\n");
    return 1;
  }
  scrivel::Logger logger = logger::DefaultLogger("agent", *client);
  agent::Agent supervisor(*client, logger);
  if (Get(*config, "profiling") == "true") agent::StartDiagnostics(6060, stdout);
  supervisor.Run();
}
