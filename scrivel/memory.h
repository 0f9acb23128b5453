// LogCache: a ring of the most recent records.
//
// Thread-safe: Add, Len and Copy each hold the cache's mutex for their
// whole work. A cache of capacity 0 stores nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "scrivel/logger.h"

namespace scrivel {

class LogCache {
 public:
  explicit LogCache(size_t capacity) : items_(capacity) {}
  void Add(const LogPtr& log);
  int64_t Len() const;
  // The records, oldest first.
  std::vector<LogPtr> Copy() const;

 private:
  int64_t lenLocked() const;
  mutable std::mutex mu_;
  int64_t idx_ = 0;
  std::vector<LogPtr> items_;
};

// The process-wide cache every record is offered to (capacity 0).
LogCache& Cache();

}  // namespace scrivel
