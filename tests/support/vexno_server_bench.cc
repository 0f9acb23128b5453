// Reads N oplog-like documents (~300 bytes each) from the test server with
// the raw client library, through a plain cursor and through a tailable
// await-data cursor, and prints documents/s and MB/s for each.
//
//   vexno_server_bench [N] [doc-bytes]
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/support/vexno_server.h"
#include "vexno/uri.h"

namespace {

// Measures how fast the client library reads a generated oplog from the in-memory server. main
// starts a one-member set, fills its oplog, connects, and calls Read four times on the same
// collection, switching between a plain and a tailable cursor. Read returns its totals in a
// Result, from which main works out the rates.
struct Result {
  int64_t docs = 0;
  int64_t bytes = 0;
  double seconds = 0;
};

Result Read(mongoc_collection_t* oplog, bool tailable, int64_t want) {
  // Each entry's timestamp is at least (0, 0), so the filter lets the whole oplog through. It is
  // there to give the query the shape of an oplog tail.
  bson_t* filter = BCON_NEW("ts", "{", "$gte", BCON_TIMESTAMP(0, 0), "}");
  bson_t* opts = tailable ? BCON_NEW("tailable", BCON_BOOL(true), "awaitData", BCON_BOOL(true), "oplogReplay",
                                     BCON_BOOL(true), "maxAwaitTimeMS", BCON_INT64(1000))
                          : bson_new();
  Result r;
  auto t0 = std::chrono::steady_clock::now();
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(oplog, filter, opts, nullptr);
  const bson_t* d;
  // The count is tested first: a tailable cursor that has read everything would otherwise wait for
  // new data, up to the one-second await, and add that to the time.
  while (r.docs < want && mongoc_cursor_next(cur, &d)) {
    ++r.docs;
    r.bytes += d->len;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bson_error_t e;
  if (mongoc_cursor_error(cur, &e)) std::fprintf(stderr, "cursor error: %s\n", e.message);
  mongoc_cursor_destroy(cur);
  bson_destroy(filter);
  bson_destroy(opts);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  int64_t size = argc > 2 ? std::atoll(argv[2]) : 300;
  mongoc_init();
  mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  vexno_test::Options o;
  o.members = 1;
  // The cap of 8 GiB leaves room for the default run, 1000000 entries of about 300 bytes or some
  // 300 MB, so that no entry is pushed out before it is read.
  o.oplog_max_bytes = int64_t(8) << 30;
  auto server = vexno_test::Server::Start(o);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  (*server)->GenerateOplog(n, size);
  double gen = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("generated %lld entries in %.2f s\n", (long long)n, gen);

  mongoc_uri_t* uri = mongoc_uri_new(
      vexno::UriBuilder({"127.0.0.1:" + std::to_string((*server)->Port(0))}).SocketTimeout(std::chrono::seconds(60)).Text().c_str());
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  mongoc_client_set_error_api(client, 2);
  mongoc_collection_t* oplog = mongoc_client_get_collection(client, "local", "oplog.rs");
  for (bool tailable : {false, true, false, true}) {
    Result r = Read(oplog, tailable, n);
    std::printf("%-9s %lld docs, %.1f MB in %.3f s: %.0f docs/s, %.1f MB/s (avg %.0f B/doc)\n",
                tailable ? "tailable" : "plain", (long long)r.docs, r.bytes / 1e6, r.seconds, r.docs / r.seconds,
                r.bytes / 1e6 / r.seconds, double(r.bytes) / double(r.docs));
  }
  // The collection goes before its client, and the client before the server and mongoc_cleanup,
  // which must come after all other driver calls.
  mongoc_collection_destroy(oplog);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
  server->reset();
  mongoc_cleanup();
  return 0;
}
