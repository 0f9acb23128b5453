// Fuzzes the settings file parser against a straightforward model of the
// format: any bytes must parse without a crash into exactly the settings
// the model finds, with one complaint per line that has no "=".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "components/settings/partition.h"
#include "components/settings/settings.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct Model {
  settings::Settings settings;
  size_t complaints = 0;
};

// Splits the input line by line into the settings that readConfig must give. The order of the
// tests matters: the carriage return goes first, so a line of "\r" alone counts as empty, and a
// "#" line without "=" is skipped before it can count as a complaint.
Model model(std::string_view in) {
  Model m;
  while (!in.empty()) {
    size_t lf = in.find('\n');
    // With no line feed left, lf is npos and substr takes the whole rest, so an unterminated last
    // line counts too.
    std::string_view line = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      ++m.complaints;
      continue;
    }
    // Splits at the first "=": "a=b=c" sets "a" to "b=c", and "=x" sets the empty key. A later
    // line with the same key overwrites the earlier value.
    m.settings[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::ostringstream err;
  settings::Settings got = settings::readConfig(input, err);
  Model want = model(input);
  check(got == want.settings, "settings differ from the model");

  std::string complaints = err.str();
  size_t lines = 0;
  // A complaint runs to the next line feed: the line it quotes cannot contain one, because line
  // feeds are what split the input.
  for (size_t at = 0; at < complaints.size();) {
    static constexpr std::string_view kPrefix = "Did not find delimiter `=` in line: `";
    check(std::string_view(complaints).substr(at).starts_with(kPrefix), "complaint without its text");
    size_t end = complaints.find('\n', at);
    check(end != std::string::npos && end > at && complaints[end - 1] == '`', "complaint not closed");
    at = end + 1;
    ++lines;
  }
  check(lines == want.complaints, "one complaint per line without a delimiter");

  for (const auto& [key, value] : got) {
    check(key.find('=') == std::string::npos, "key holds the delimiter");
    check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos, "line feed kept");
    check(key.empty() || key.front() != '#', "comment parsed as a setting");
  }

  // The third delimiter is the input's own first two bytes, or fewer if it is shorter, so it is
  // found at offset 0. Empty input makes it empty, which the last two checks exempt.
  for (std::string_view delim : {std::string_view("="), std::string_view("\n"), input.substr(0, 2)}) {
    settings::Partition p = settings::partition(input, delim);
    check(p.head + p.delim + p.tail == input, "partition loses text");
    check(p.delim.empty() || p.delim == delim, "partition's middle is neither empty nor the delimiter");
    check(delim.empty() || !p.delim.empty() || p.tail.empty(), "partition without delimiter has a tail");
    check(delim.empty() || p.head.find(delim) == std::string::npos, "partition did not split at the first delimiter");
  }
  return 0;
}
