// Oplog entries for the tail and agent benchmarks, and /proc readings of a
// process's CPU time and memory.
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
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// ---- /proc readings ----

// CPU time (user + system) of a process, in seconds, from /proc/<pid>/stat
// (clock ticks: 10 ms resolution).
inline double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at field 3 (state); utime is field 14.
  for (int f = 3; f <= 15 && rest >> field; ++f) {
    if (f == 14) utime = std::stoull(field);
    if (f == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct ThreadCpu {
  int tid = 0;
  std::string name;
  double seconds = 0;  // on-CPU time from schedstat (nanosecond resolution)
  int64_t switches = 0;  // voluntary context switches: the thread slept and was woken
};

// On-CPU time of every live thread of a process (/proc/<pid>/task/*/schedstat).
inline std::vector<ThreadCpu> ThreadsCpu(pid_t pid) {
  std::vector<ThreadCpu> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadCpu t;
    t.tid = std::atoi(e->d_name);
    std::ifstream ss(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    ss >> ns;
    t.seconds = double(ns) / 1e9;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::getline(comm, t.name);
    std::ifstream status(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.switches = std::stoll(line.substr(24));
    }
    out.push_back(t);
  }
  closedir(d);
  return out;
}

inline double SumSeconds(const std::vector<ThreadCpu>& v) {
  double s = 0;
  for (const auto& t : v) s += t.seconds;
  return s;
}

// A "VmRSS"-style field of /proc/<pid>/status, in bytes; -1 when missing.
inline int64_t ProcStatusBytes(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::stoll(line.substr(n + 1)) * 1024;  // "  1234 kB"
    }
  }
  return -1;
}

// The value of a "--name=value" argument when `arg` is that flag; null
// otherwise. `flag` includes the "=".
inline const char* FlagValue(const char* arg, const char* flag) {
  size_t n = std::strlen(flag);
  return std::strncmp(arg, flag, n) == 0 ? arg + n : nullptr;
}

inline double MiB(int64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

}  // namespace benchoplog
