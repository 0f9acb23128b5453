/*
 * Keeps the latest records in a ring where idx_ is the next slot to write and, once the ring is
 * full, also the oldest record.
 */
#include "scrivel/memory.h"

namespace scrivel {

void LogCache::Add(const LogPtr& log) {
  MutexLock lock(mu_);
  if (items_.empty()) return;
  items_[idx_] = log;
  if (++idx_ == static_cast<int64_t>(items_.size())) idx_ = 0;
}

int64_t LogCache::lenLocked() const {
  if (items_.empty()) return 0;
  // As long as no null record is added, an empty slot here means the ring never filled, so idx_ is
  // the count.
  if (!items_[idx_]) return idx_;
  return static_cast<int64_t>(items_.size());
}

int64_t LogCache::Len() const {
  MutexLock lock(mu_);
  return lenLocked();
}

std::vector<LogPtr> LogCache::Copy() const {
  MutexLock lock(mu_);
  int64_t n = lenLocked();
  int64_t cap = static_cast<int64_t>(items_.size());
  int64_t start = n < cap ? 0 : idx_;
  std::vector<LogPtr> out;
  out.reserve(n);
  for (int64_t k = 0; k < n; ++k) out.push_back(items_[(start + k) % cap]);
  return out;
}

LogCache& Cache() {
  // Never deleted, so it stays usable while statics are destroyed.
  static LogCache* cache = new LogCache(0);
  return *cache;
}

}  // namespace scrivel
