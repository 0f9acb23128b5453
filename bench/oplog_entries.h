// Oplog entries for the tail and agent benchmarks.
//
// MixedEntries makes insert entries of a fixed size (about 300 bytes) whose
// "o" holds what an application writes: an ObjectId, numbers, short names
// and a note of words from a small vocabulary. They compress about 3:1 with
// Snappy, unlike entries padded with one repeated byte (about 8.5:1, and
// compressed five times faster).
//
// Not thread-safe: one MixedEntries per thread.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "tests/support/vexno_server.h"

namespace benchoplog {

class MixedEntries {
 public:
  explicit MixedEntries(size_t entryBytes = 300, uint64_t seed = 42) : rng_(seed), target_(entryBytes) {}

  // One insert entry at `ts` with a random hash, of entryBytes bytes
  // (a little more if the fixed fields alone are longer).
  vexno_test::Bson Next(vexno_test::Timestamp ts) {
    static const char* const kWords[] = {
        "order",   "invoice", "shipped",  "pending", "customer", "account", "balance", "payment", "refund",
        "item",    "price",   "quantity", "street",  "city",     "country", "postal",  "phone",   "email",
        "status",  "created", "updated",  "deleted", "region",   "north",   "south",   "east",    "west",
        "express", "standard", "return",  "gift",    "coupon",   "discount", "tax",    "total",   "note",
        "warehouse", "carrier", "tracking", "delivered", "cancelled", "priority", "bulk", "retail", "partner",
        "monthly", "weekly",  "daily",    "review",  "rating",   "comment", "reply",   "support", "ticket",
        "open",    "closed",  "escalated", "resolved", "blue",   "green",   "red",     "large",   "small",  "medium"};
    static const char* const kStatus[] = {"active", "pending", "closed", "archived"};
    constexpr size_t kNumWords = sizeof(kWords) / sizeof(kWords[0]);

    std::string note;
    auto build = [&](bson_t* o) {
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(o, "_id", &oid);
      BSON_APPEND_INT64(o, "n", static_cast<int64_t>(++n_));
      char user[32];
      std::snprintf(user, sizeof user, "user%05u", static_cast<unsigned>(rng_() % 50000));
      BSON_APPEND_UTF8(o, "user", user);
      BSON_APPEND_UTF8(o, "status", kStatus[rng_() % 4]);
      BSON_APPEND_DOUBLE(o, "amount", static_cast<double>(rng_() % 1000000) / 100.0);
      BSON_APPEND_INT32(o, "qty", static_cast<int32_t>(rng_() % 20));
      bson_append_utf8(o, "note", 4, note.data(), static_cast<int>(note.size()));
    };
    bson_t o = BSON_INITIALIZER;
    build(&o);
    vexno_test::Bson fixed = vexno_test::OplogEntry(ts, 0, "i", "shop.orders", Raw(&o));
    bson_destroy(&o);
    const size_t want = fixed.size() < target_ ? target_ - fixed.size() : 0;
    while (note.size() < want) {
      if (!note.empty()) note += ' ';
      note += kWords[rng_() % kNumWords];
    }
    note.resize(want);
    --n_;
    bson_t o2 = BSON_INITIALIZER;
    build(&o2);
    vexno_test::Bson entry =
        vexno_test::OplogEntry(ts, static_cast<int64_t>(rng_()), "i", "shop.orders", Raw(&o2));
    bson_destroy(&o2);
    return entry;
  }

 private:
  static vexno_test::Bson Raw(const bson_t* b) {
    return vexno_test::Bson(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  }

  std::mt19937_64 rng_;
  size_t target_;
  uint64_t n_ = 0;
};

// Appends `n` MixedEntries to the server's oplog; returns their bytes.
inline int64_t AppendMixed(vexno_test::Server& server, MixedEntries& gen, int64_t n) {
  int64_t bytes = 0;
  for (int64_t k = 0; k < n; ++k) {
    vexno_test::Bson e = gen.Next(server.NextTimestamp());
    bytes += static_cast<int64_t>(e.size());
    server.AppendOplog(e);
  }
  return bytes;
}

}  // namespace benchoplog
