// LogCache: a ring of the most recent records.
//
// Thread-safe: Add, Len and Copy each hold the cache's mutex for their
// whole work. A cache of capacity 0 stores nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "scrivel/logger.h"
#include "scrivel/mutex.h"

namespace scrivel {

class LogCache {
 public:
  explicit LogCache(size_t capacity) : items_(capacity) {}
  void Add(const LogPtr& log) EXCLUDES(mu_);
  int64_t Len() const EXCLUDES(mu_);
  // The records, oldest first.
  std::vector<LogPtr> Copy() const EXCLUDES(mu_);

 private:
  int64_t lenLocked() const REQUIRES(mu_);
  mutable Mutex mu_;
  int64_t idx_ GUARDED_BY(mu_) = 0;
  std::vector<LogPtr> items_ GUARDED_BY(mu_);
};

// The process-wide cache every record is offered to (capacity 0).
LogCache& Cache();

}  // namespace scrivel
