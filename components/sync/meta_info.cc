/*
 * Builds the description of the collections an initial sync copies, ready to be written as JSON.
 * allMetaInfo works on a copy of the session and calls dbMetaInfo for each database but "local";
 * that in turn calls collectionInfo for each collection IsCopiedCollection accepts, handing it the
 * database's two catalog collections. collectionInfo joins the answers of four requests into one
 * entry. The first error at any level ends the whole walk, so a caller gets a complete description
 * or none.
 */
#include "components/sync/meta_info.h"

#include <memory>

#include "components/conf/parse.h"
#include "components/sync/ordered_bson.h"

namespace initsync {

namespace {

using Type = vexno::Value::Type;

// An integer field read as the client library reads a number into a signed
// 64-bit integer; none for a value of another kind.
std::optional<int64_t> AsInt64(const vexno::Value& v) {
  // A stored 4096.9 gives 4096 and true gives 1; a string gives none, which the callers here turn
  // into 0.
  switch (v.type()) {
    case Type::Int32:
      return v.AsInt32();
    case Type::Int64:
      return v.AsInt64();
    case Type::Double:
      return conf::ToInt64(v.AsDouble());
    case Type::Bool:
      return v.AsBool() ? 1 : 0;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool IsCopiedCollection(const std::string& name) {
  // The dot belongs to the prefix: "systemic" is copied, "system.profile" is not.
  if (!name.starts_with("system.")) return true;
  return name == "system.users" || name == "system.js";
}

Result<mothership::BodyObject> allMetaInfo(const vexno::Session& session) {
  vexno::Session copy = session.Copy();
  struct Closer {
    vexno::Session& s;
    // Covers the early returns inside ASSIGN_OR_RETURN too.
    ~Closer() { s.Close(); }
  } closer{copy};
  ASSIGN_OR_RETURN(auto names, copy.DatabaseNames());
  mothership::BodyArray entries;
  for (const auto& name : names) {
    if (name == "local") continue;
    ASSIGN_OR_RETURN(auto dbEntries, dbMetaInfo(copy.DB(name)));
    for (auto& e : dbEntries) entries.emplace_back(std::move(e));
  }
  return mothership::BodyObject{{"namespaces", std::move(entries)}};
}

Result<std::vector<mothership::BodyObject>> dbMetaInfo(const vexno::Database& db) {
  ASSIGN_OR_RETURN(auto names, db.CollectionNames());
  const vexno::Collection namespaces = db.C("system.namespaces");
  const vexno::Collection indexes = db.C("system.indexes");
  std::vector<mothership::BodyObject> entries;
  for (const auto& name : names) {
    if (!IsCopiedCollection(name)) continue;
    ASSIGN_OR_RETURN(auto entry, collectionInfo(db.C(name), namespaces, indexes));
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<mothership::BodyObject> collectionInfo(const vexno::Collection& c, const vexno::Collection& namespaces,
                                              const vexno::Collection& indexes) {
  mothership::BodyObject entry;
  const std::string ns = c.FullName();
  entry["ns"] = ns;
  ASSIGN_OR_RETURN(int64_t count, c.Count(vexno::Document()));
  entry["count"] = count;

  mothership::BodyArray indexDocs;
  vexno::Cursor cursor = indexes.Find(vexno::DocumentBuilder().AppendString("ns", ns).Build()).Iter();
  vexno::Document doc;
  while (cursor.Next(&doc)) indexDocs.emplace_back(std::make_shared<OrderedBson>(OrderedBson::FromDocument(doc)));
  // Next returns false at the end and on a failure alike; without this check a broken read would
  // pass as a shorter index list.
  scrivel::Error iterErr = cursor.Err();
  cursor.Close();
  if (!iterErr.ok()) return std::unexpected(iterErr);
  entry["indexes"] = std::move(indexDocs);

  ASSIGN_OR_RETURN(CappedInfo capped, isCapped(namespaces, ns));
  // Asked for uncapped collections too, so a failing collstats fails their entry as well; the
  // value is used only when the catalog says capped.
  ASSIGN_OR_RETURN(int64_t maxDocs, getMaxDocs(c.DB(), c.Name()));
  if (capped.Capped) {
    mothership::BodyObject block{{"isCapped", true}, {"storageSize", capped.Size}};
    // 0 is kept and -1 is left out: a reply without "max" gives "max": 0, a max of -1 gives no
    // key.
    if (maxDocs > -1) block["max"] = maxDocs;
    entry["capped"] = std::move(block);
  }
  return entry;
}

Result<CappedInfo> isCapped(const vexno::Collection& namespaces, const std::string& fullName) {
  ASSIGN_OR_RETURN(vexno::Document entry,
                   namespaces.Find(vexno::DocumentBuilder().AppendString("name", fullName).Build()).One());
  CappedInfo info;
  auto options = entry.GetLast("options");
  // Missing options are normal and mean uncapped; a missing entry has already failed at One().
  if (!options || options->type() != Type::Document) return info;
  if (auto capped = options->AsDocument().GetLast("capped")) {
    switch (capped->type()) {
      case Type::Bool: info.Capped = capped->AsBool(); break;
      case Type::Int32: info.Capped = capped->AsInt32() != 0; break;
      case Type::Int64: info.Capped = capped->AsInt64() != 0; break;
      case Type::Double: info.Capped = capped->AsDouble() != 0; break;  // NaN counts: it is not zero
      default: break;
    }
  }
  if (auto size = options->AsDocument().GetLast("size")) info.Size = AsInt64(*size).value_or(0);
  return info;
}

Result<int64_t> getMaxDocs(const vexno::Database& db, const std::string& name) {
  ASSIGN_OR_RETURN(vexno::Document reply, db.Run(vexno::DocumentBuilder().AppendString("collstats", name).Build()));
  auto max = reply.GetLast("max");
  if (!max) return 0;
  return AsInt64(*max).value_or(0);
}

}  // namespace initsync
