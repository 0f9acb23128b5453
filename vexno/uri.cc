/*
 * Assembles the connection string from whatever the setters stored, changing nothing, so a builder
 * can be extended and rendered again.
 */
#include "vexno/uri.h"

namespace vexno {

std::string UriBuilder::Text() const {
  std::string text = "mongodb://";
  for (size_t i = 0; i < addrs_.size(); ++i) {
    if (i) text += ',';
    text += addrs_[i];
  }
  text += '/';
  std::vector<std::string> options;
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  auto ms = [](std::chrono::milliseconds t) { return std::to_string(t.count()); };
  // Tests presence, not value: Direct(false) still writes directConnection=false, and only an
  // option never set is left out.
  if (direct_) options.push_back("directConnection=" + boolean(*direct_));
  if (replicaSet_) options.push_back("replicaSet=" + *replicaSet_);
  if (selectionTimeout_) options.push_back("serverSelectionTimeoutMS=" + ms(*selectionTimeout_));
  if (connectTimeout_) options.push_back("connectTimeoutMS=" + ms(*connectTimeout_));
  if (socketTimeout_) options.push_back("socketTimeoutMS=" + ms(*socketTimeout_));
  if (retryWrites_) options.push_back("retryWrites=" + boolean(*retryWrites_));
  // ReplicaSet("a") with RetryWrites(false) gives "?replicaSet=a&retryWrites=false"; with no
  // options the text ends at "/".
  for (size_t i = 0; i < options.size(); ++i) text += (i ? "&" : "?") + options[i];
  return text;
}

}  // namespace vexno
