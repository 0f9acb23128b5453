/*
 * Cuts a text at the first match of a delimiter, returning copies that outlive the input views.
 */
#include "components/settings/partition.h"

namespace settings {

Partition partition(std::string_view str, std::string_view delim) {
  size_t at = str.find(delim);
  if (at == std::string_view::npos) return {std::string(str), "", ""};
  return {std::string(str.substr(0, at)), std::string(delim), std::string(str.substr(at + delim.size()))};
}

}  // namespace settings
