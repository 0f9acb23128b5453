/*
 * Loads settings in two stages: slurp brings the whole file into memory, then readConfig takes its
 * lines from readLines and cuts each at the first equals sign. A failed open or read ends the load
 * with a StackError before any line is parsed, whereas a line without the sign costs only a
 * complaint. No state is kept between calls.
 */
#include "components/settings/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "scrivel/format.h"

namespace settings {

namespace {

// The whole content of `path`, or the text of the failure.
[[nodiscard]] std::expected<std::string, std::string> slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file fails here; a directory opens read-only and fails at the first read instead.
  if (fd < 0) return std::unexpected(scrivel::Sprintf("open %v: %v", path, strerror(errno)));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The text is built before close, which may overwrite errno.
      std::string why = scrivel::Sprintf("read %v: %v", path, strerror(errno));
      ::close(fd);
      return std::unexpected(std::move(why));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

std::vector<std::string> readLines(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf);
    // Nothing remains after a final line feed, so "a\n" gives one line, not a second empty one.
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> readLines(std::istream& input) {
  std::string all{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  return readLines(std::string_view(all));
}

Settings readConfig(std::string_view buffer, std::ostream& err) {
  Settings settings;
  for (const std::string& line : readLines(buffer)) {
    if (line.empty() || line[0] == '#') continue;
    Partition p = partition(line, "=");
    if (p.delim.empty()) {
      err << scrivel::Sprintf("Did not find delimiter `=` in line: `%v`\n", line) << std::flush;
      continue;
    }
    // Assignment through operator[] lets a later line replace an earlier value.
    settings[std::move(p.head)] = std::move(p.tail);
  }
  return settings;
}

std::expected<Settings, scrivel::Error> ReadConfig(const std::string& configFile, std::ostream& err) {
  auto data = slurp(configFile);
  if (!data) {
    return std::unexpected(
        scrivel::NewStackError("Error reading config file. Filename: %v Err: %v", configFile, data.error()));
  }
  return readConfig(*data, err);
}

}  // namespace settings
