// The sync's meta information: a description of every collection that an
// initial sync copies (namespace, document count, index documents and, for a
// capped collection, its capped options), sent as the body of the sync's
// start request.
//
// Threads: runs on the caller's thread (the supervisor's, inside NewSync),
// one request after another.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "components/mothership/json_body.h"
#include "scrivel/error.h"
#include "vexno/session.h"

namespace initsync {

template <class T>
using Result = std::expected<T, scrivel::Error>;

// Whether a collection of that name is copied by a sync (and described):
// every name but those beginning with "system.", "system.users" and
// "system.js" excepted.
bool IsCopiedCollection(const std::string& name);

// {"namespaces": [entry, ...]}: the entries of every non-empty database but
// "local", databases and collections in ascending byte order of name. Works
// on a copy of `session`, closed before returning. Any failure returns the
// client library's error (or collectionInfo's) unchanged and no document.
[[nodiscard]] Result<mothership::BodyObject> allMetaInfo(const vexno::Session& session);

// The entries of one database's copied collections, in name order.
[[nodiscard]] Result<std::vector<mothership::BodyObject>> dbMetaInfo(const vexno::Database& db);

// One entry: "ns", "count", "indexes" (the collection's documents of
// `indexes` whose "ns" is the full name, fields in stored order) and, for a
// capped collection only, "capped" {"isCapped": true, "max": collstats' max
// (left out when negative), "storageSize": the "size" creation option}.
// Requests, in this order: count, index query, namespace lookup, collstats.
[[nodiscard]] Result<mothership::BodyObject> collectionInfo(const vexno::Collection& c, const vexno::Collection& namespaces,
                                              const vexno::Collection& indexes);

struct CappedInfo {
  bool Capped = false;
  int64_t Size = 0;
};

// The collection's "system.namespaces" entry read for its capped options.
// "capped" counts when true, or a number other than 0; "size" is read as a
// signed 64-bit integer, a double truncated toward zero (NaN or out of
// range: -2^63). Any other type, and options the description does not use,
// read as absent. No entry: the library's not-found error.
[[nodiscard]] Result<CappedInfo> isCapped(const vexno::Collection& namespaces, const std::string& fullName);

// The "max" of {"collstats": name} on `db`, 0 when the reply has none. A
// failed command is an error.
[[nodiscard]] Result<int64_t> getMaxDocs(const vexno::Database& db, const std::string& name);

}  // namespace initsync
