// Internal to vexno/: the pieces of the driver that session.cc and
// cursor.cc share. Nothing outside this folder includes this header.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <optional>
#include <string>

#include "scrivel/mutex.h"
#include "vexno/session.h"

namespace vexno {

// The driver's pool of connections to one deployment. Destroyed (which
// ends its monitoring threads and sockets) when the last session, copy or
// cursor that uses it lets go of it.
struct Pool {
  explicit Pool(mongoc_client_pool_t* p) : pool(p) {}
  ~Pool() { mongoc_client_pool_destroy(pool); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  mongoc_client_pool_t* pool;
};

// One client taken from a pool for the span of an operation (or a
// cursor's life) and pushed back when released. Keeps the pool alive.
class PooledClient {
 public:
  PooledClient() = default;
  explicit PooledClient(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)), client_(mongoc_client_pool_pop(pool_->pool)) {}
  ~PooledClient() { Release(); }
  PooledClient(PooledClient&& o) noexcept : pool_(std::move(o.pool_)), client_(o.client_) { o.client_ = nullptr; }
  PooledClient& operator=(PooledClient&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::move(o.pool_);
      client_ = o.client_;
      o.client_ = nullptr;
    }
    return *this;
  }
  mongoc_client_t* get() const { return client_; }
  void Release() {
    if (client_) mongoc_client_pool_push(pool_->pool, client_);
    client_ = nullptr;
    pool_.reset();
  }

 private:
  std::shared_ptr<Pool> pool_;
  mongoc_client_t* client_ = nullptr;
};

// State of one session (shared by handles that are plain copies of it).
struct SessionState {
  SessionState(std::shared_ptr<Pool> p, Mode m, std::optional<WriteConcern> w)
      : pool(std::move(p)), mode(m), wc(std::move(w)) {}
  mutable scrivel::Mutex mu;
  std::shared_ptr<Pool> pool GUARDED_BY(mu);  // null once closed
  Mode mode GUARDED_BY(mu) = Mode::Strong;
  std::optional<WriteConcern> wc GUARDED_BY(mu);  // none: the driver's default
};

// What one operation needs, read under the session's lock once.
struct OpContext {
  PooledClient client;
  Mode mode = Mode::Strong;
  std::optional<WriteConcern> wc;
};

// Takes a client for one operation; an error when the session is closed.
[[nodiscard]] Result<OpContext> Acquire(const std::shared_ptr<SessionState>& state);

// Read preference of a mode. Caller owns the result.
mongoc_read_prefs_t* NewReadPrefs(Mode mode);

// A read-only bson_t view of a document (no copy).
inline bson_t View(const Document& d) {
  bson_t b;
  bson_init_static(&b, d.data(), d.size());
  return b;
}

inline Document FromBson(const bson_t* b) { return Document::CopyTrusted(bson_get_data(b), b->len); }

// The driver's error as an error value (its message, word for word).
scrivel::Error DriverError(const bson_error_t& err);

// Initialises the driver once per process and silences its log.
void InitDriver();

// Makes every command that a client of `pool` sends count in
// CommandsOnThisThread. REQUIRES: before the pool's first client is taken.
void CountCommands(mongoc_client_pool_t* pool);
// How many commands the driver has sent on the calling thread (the driver
// runs a command on the thread that asks for it). A cursor compares it
// around a read to tell a read that went to the server from one that was
// served out of the batch at hand.
uint64_t CommandsOnThisThread();

}  // namespace vexno
