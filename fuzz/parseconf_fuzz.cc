// Fuzzes the configuration document parser from JSON text: any bytes must
// either fail JSON decoding, fail the schema with a stack-carrying error,
// or give a consistent model. No text made from the result may depend on
// a password of the document.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "components/conf/conf.h"
#include "scrivel/format.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Replaces every text under a "password" key by another one, keeping
// empty texts empty.
void swapPasswords(conf::Json& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "password" && v.is_string() && !v.get_ref<const std::string&>().empty())
        v = v.get_ref<const std::string&>() == "Q" ? "R" : "Q";
      else
        swapPasswords(v);
    }
  } else if (j.is_array()) {
    for (auto& v : j) swapPasswords(v);
  }
}

// Addresses differ from one parse to the next: "0x<hex>" becomes "0x".
std::string withoutAddresses(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '0' && i + 1 < s.size() && s[i + 1] == 'x') {
      out.push_back('x');
      i += 2;
      while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
      --i;
    }
  }
  return out;
}

// Every text that the model gives for people.
std::string texts(const conf::ConfPtr& c) {
  std::string out = scrivel::Sprintf("%v %#v\n", c, c);
  for (const auto& rs : c->ReplicaSets) out += scrivel::Sprintf("%v %#v %#v\n", rs, rs, rs->State());
  for (const auto& cl : c->Clusters) {
    out += scrivel::Sprintf("%v %#v\n", cl, cl);
    for (const auto& r : cl->VexnoEsses) out += scrivel::Sprintf("%v %#v\n", r, r);
    for (const auto& cfg : cl->Configs) out += scrivel::Sprintf("%v %#v %v\n", cfg, cfg, cfg->State());
    for (const auto& sh : cl->Shards) out += scrivel::Sprintf("%v %#v %v %#v\n", sh, sh, sh->RS, sh->RS);
  }
  return withoutAddresses(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  conf::Json json = conf::Json::parse(text, text + size, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;

  // The same document with other passwords must give the same texts.
  conf::Json other = json;
  swapPasswords(other);
  auto parsed = conf::ParseConf(json);
  auto parsedOther = conf::ParseConf(other);
  check(parsed.has_value() == parsedOther.has_value(), "a password decides the parse");
  if (!parsed) {
    const scrivel::Error& err = parsed.error();
    check(!err.ok(), "failure without an error");
    check(err.IsStack(), "schema error without a stack");
    check(std::string_view(err.Message()).starts_with("Bad configuration document: `"), "schema error wording");
    check(err.Message() == parsedOther.error().Message(), "a password reached an error");
    return 0;
  }
  const conf::ConfPtr& c = *parsed;
  check(c != nullptr, "success without a model");
  check(json.is_object() && json["isPrimary"].is_boolean() && json["isPrimary"].get<bool>() == c->IsPrimary,
        "isPrimary");
  check(c->ReplicaSets.size() == json["replicaSets"].size(), "one replica set per member of replicaSets");
  check(c->Clusters.size() == json["clusters"].size(), "one cluster per element of clusters");

  // Replicables: the replica sets, then per cluster its configs and shards.
  size_t at = 0;
  for (const auto& rs : c->ReplicaSets) check(c->Replicables.at(at++).get() == rs.get(), "replica-set order");
  for (const auto& cl : c->Clusters) {
    for (const auto& cfg : cl->Configs) check(c->Replicables.at(at++).get() == cfg.get(), "config order");
    for (const auto& sh : cl->Shards) check(c->Replicables.at(at++).get() == sh.get(), "shard order");
  }
  check(at == c->Replicables.size(), "no other backup source");
  check(texts(c) == texts(*parsedOther), "a password reached a text");

  for (const auto& r : c->Replicables) {
    check(c->Contains(r->ClusterId()), "Contains misses a source");
    const conf::StatePtr s = r->State();
    check(s != nullptr, "source without a state");
    check(!(s->RunOplog && s->TestCommonPoints), "tail and common-point test both asked");
    check(s->TestCommonPoints == s->CommonPoints.has_value(), "common points without the test");
    check(!(s->RunSync && s->RunFetch), "sync and fetch both asked");
    check(s->RunFetch || s->MissingSyncId.empty(), "sync id without a fetch");
  }
  return 0;
}
