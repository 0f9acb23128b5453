// The settings file ("local.config"): key=value lines with "#" comments.
//
// Lines are split at line feeds; a carriage return right before a line feed
// (or at the very end of the input) is part of the line end and removed,
// and a last line without a line feed is read like any other. An empty
// line or one whose first character is "#" is skipped. Otherwise the key
// is everything before the first "=" and the value everything after it;
// blanks belong to the key and the value, nothing is unescaped, and a later
// line with the same key replaces the earlier value. A line without "="
// draws a complaint on the error stream and is skipped; parsing never fails.
//
// Called once at start-up; the functions share no state and may run on any
// thread, provided that no two threads write to the same error stream.
#pragma once

#include <expected>
#include <iostream>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "components/settings/partition.h"
#include "scrivel/error.h"

namespace settings {

using Settings = std::map<std::string, std::string>;

// Reads the file `configFile` (relative names resolve against the working
// directory) whole and parses it with readConfig. On a read failure (missing,
// unreadable, a directory) returns a StackError "Error reading config file.
// Filename: %v Err: %v" and parses nothing. Complaints go to `err`.
[[nodiscard]] std::expected<Settings, scrivel::Error> ReadConfig(const std::string& configFile, std::ostream& err = std::cerr);

// Parses the bytes of a settings file. For each line without "=" writes
// "Did not find delimiter `=` in line: `<line>`\n" to `err`. Never fails.
Settings readConfig(std::string_view buffer, std::ostream& err = std::cerr);

// The lines of `input`, in order, each without its line end. Reads the
// stream to its end.
std::vector<std::string> readLines(std::istream& input);
std::vector<std::string> readLines(std::string_view input);

}  // namespace settings
