// Drives the test server through the real client library: discovery,
// cursors and await-data waits, the catalog commands, writes and the oplog,
// injected faults, member stops, capped-position loss, authentication, and
// the standalone program's control channel.
#include "tests/support/vexno_server.h"
#include "vexno/session.h"
#include "vexno/uri.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vexno_test {
namespace {

using std::chrono::milliseconds;

// The driver needs mongoc_init before its other calls and mongoc_cleanup after them, so both sit
// in an environment that GoogleTest runs around the whole test run.
class DriverEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    mongoc_init();
    // The empty handler drops the driver's log messages; the tests look at the returned errors
    // instead.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  }
  void TearDown() override { mongoc_cleanup(); }
};
// The initializer registers the environment before main starts, and GoogleTest owns and deletes
// it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DriverEnv);

// ---- small owners of driver objects ----

struct BsonDoc {
  // Owned by this object, also when it was passed in. It is null after a JSON text that did not
  // parse, which is why the destructor checks.
  bson_t* b;
  explicit BsonDoc(bson_t* p) : b(p) {}
  explicit BsonDoc(const std::string& json) {
    bson_error_t e;
    b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), ssize_t(json.size()), &e);
    if (!b) ADD_FAILURE() << "bad json in test: " << json << ": " << e.message;
  }
  ~BsonDoc() {
    if (b) bson_destroy(b);
  }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  // Lets a temporary stand directly in a driver call. It lives until the end of that full
  // expression, so the driver must not need the document any longer than the call.
  operator const bson_t*() const { return b; }
};

// The text has libbson's spacing, as in { "n" : 2 }. The tests compare against it literally, so
// the blanks in their expected strings matter.
std::string Json(const bson_t* b) {
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  std::string out(s);
  bson_free(s);
  return out;
}

// Text that does not parse is reported as a failure, and an empty Bson comes back, so the test
// goes on with that.
Bson J(const std::string& json) {
  auto b = FromJson(json);
  EXPECT_TRUE(b.has_value()) << json;
  return b.value_or(Bson());
}

struct ClientOpts {
  int seed = 0;  // the one member named in the address list
  bool replica_set = false;
  bool direct = false;
  std::string user, password;
  int server_selection_ms = 3000;
  // The setters return the object itself so that options can be chained within a constructor call.
  ClientOpts& Seed(int m) { seed = m; return *this; }
  ClientOpts& Set() { replica_set = true; return *this; }
  ClientOpts& Direct() { direct = true; return *this; }
  ClientOpts& Auth(std::string u, std::string p) { user = std::move(u); password = std::move(p); return *this; }
  ClientOpts& Selection(int ms) { server_selection_ms = ms; return *this; }
};

// Owns one driver client with its URI and the collection handles it gives out. The driver connects
// when a command first needs a server, so connection and login errors show up there and not in the
// constructor.
class Client {
 public:
  Client(const Server& s, const ClientOpts& o = ClientOpts()) {
    // One member's address goes in, whatever the size of the set. The other members can reach the
    // client only through discovery.
    vexno::UriBuilder b({"127.0.0.1:" + std::to_string(s.Port(o.seed))});
    if (o.replica_set) b.ReplicaSet(s.options().set_name);
    if (o.direct) b.Direct(true);
    b.SelectionTimeout(std::chrono::milliseconds(o.server_selection_ms))
        .ConnectTimeout(std::chrono::seconds(2))
        .SocketTimeout(std::chrono::seconds(20));
    uri_ = mongoc_uri_new(b.Text().c_str());
    if (!o.user.empty()) {
      mongoc_uri_set_username(uri_, o.user.c_str());
      mongoc_uri_set_password(uri_, o.password.c_str());
      // The user is looked up in admin, whatever database a command names.
      mongoc_uri_set_auth_source(uri_, "admin");
    }
    bson_error_t e;
    c_ = mongoc_client_new_from_uri_with_error(uri_, &e);
    EXPECT_NE(c_, nullptr) << e.message;
    // With this version of the error API a server error carries the server's own code, such as
    // 11000 for a duplicate key, and the tests compare those codes.
    mongoc_client_set_error_api(c_, MONGOC_ERROR_API_VERSION_2);
  }
  ~Client() {
    // Collection handles refer to the client, so they have to go before it.
    for (auto* c : colls_) mongoc_collection_destroy(c);
    if (c_) mongoc_client_destroy(c_);
    mongoc_uri_destroy(uri_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The handle stays with the Client and must not be destroyed by the caller.
  mongoc_collection_t* Coll(const char* db, const char* name) {
    colls_.push_back(mongoc_client_get_collection(c_, db, name));
    return colls_.back();
  }
  // Runs a command; the reply's JSON, or the error message prefixed "ERROR ".
  std::string Command(const char* db, const std::string& json, bson_error_t* err = nullptr) {
    BsonDoc cmd(json);
    bson_t reply;
    bson_error_t e;
    // The driver initializes the reply on failure as well, so it is destroyed on both paths. Read
    // `err` only when the result starts with "ERROR ".
    bool ok = mongoc_client_command_simple(c_, db, cmd, nullptr, &reply, &e);
    std::string out = ok ? Json(&reply) : std::string("ERROR ") + e.message;
    bson_destroy(&reply);
    if (err) *err = e;
    return out;
  }
  mongoc_client_t* get() { return c_; }

 private:
  mongoc_uri_t* uri_ = nullptr;
  mongoc_client_t* c_ = nullptr;
  std::vector<mongoc_collection_t*> colls_;
};

// A failed start is reported here and gives null, so callers still have to stop with ASSERT_TRUE
// before using the server.
std::unique_ptr<Server> StartServer(Options o = {}) {
  auto s = Server::Start(o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  return s ? std::move(*s) : nullptr;
}

Options SetOf(int members) {
  Options o;
  o.members = members;
  return o;
}

// Reads every document of a find; returns them as JSON.
std::vector<std::string> Drain(mongoc_cursor_t* cur, bson_error_t* err = nullptr) {
  // A tailable cursor also ends this loop when a getMore comes back empty; it stays usable, and a
  // later call reads on from there.
  std::vector<std::string> out;
  const bson_t* d;
  while (mongoc_cursor_next(cur, &d)) out.push_back(Json(d));
  bson_error_t e;
  bool failed = mongoc_cursor_error(cur, &e);
  // A caller that passes `err` expects to look at the error itself. Without it, any cursor error
  // fails the test.
  if (err) *err = e;
  else EXPECT_FALSE(failed) << e.message;
  return out;
}

// Waits (bounded) until `pred` holds; tests observe server state this way
// instead of sleeping for a fixed time.
template <class P>
bool Eventually(P pred, milliseconds limit = milliseconds(10000)) {
  // The steady clock keeps the limit right when the system time is changed.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  // One more try after the limit, so a condition that became true during the last sleep still
  // counts.
  return pred();
}

// Runs `action` on a new thread once the server has received one more
// getMore than it has now (the getMore is then on its way to its wait).
std::thread OnNextGetMore(Server& s, std::function<void()> action) {
  // The count is taken on the calling thread, so this function must be called before the getMore
  // in question is sent. Otherwise that getMore would already be included and the thread would
  // wait for another.
  int64_t before = s.CommandCount("getMore");
  return std::thread([&s, before, action = std::move(action)] {
    // The result is not looked at: the action runs after the limit too, so a test blocked in a
    // getMore is still released. The caller has to join the thread while the server and whatever
    // the action captured are alive.
    Eventually([&] { return s.CommandCount("getMore") > before; });
    action();
  });
}

mongoc_cursor_t* TailFrom(mongoc_collection_t* oplog, Timestamp ts, int await_ms) {
  // $gte includes the entry at ts itself, so the first document confirms the starting position and
  // new entries come after it.
  BsonDoc filter(BCON_NEW("ts", "{", "$gte", BCON_TIMESTAMP(ts.t, ts.i), "}"));
  // maxAwaitTimeMS limits how long each getMore waits for new entries. The caller destroys the
  // cursor.
  BsonDoc opts(BCON_NEW("tailable", BCON_BOOL(true), "awaitData", BCON_BOOL(true), "oplogReplay", BCON_BOOL(true),
                        "maxAwaitTimeMS", BCON_INT64(await_ms)));
  return mongoc_collection_find_with_opts(oplog, filter, opts, nullptr);
}

// ---------------------------------------------------------------- topology

TEST(VexnoServerTopology, DiscoversTheSetFromOneSecondarySeedAndWritesToThePrimary) {
  auto s = StartServer(SetOf(3));
  ASSERT_TRUE(s);
  // Member 2 is a secondary, so finding the primary depends on the set being discovered from its
  // reply.
  Client c(*s, ClientOpts().Seed(2).Set());
  auto* coll = c.Coll("app", "things");
  bson_error_t e;
  ASSERT_TRUE(mongoc_collection_insert_one(coll, BsonDoc("{\"k\": 1}"), nullptr, nullptr, &e)) << e.message;

  // The insert went to member 0 (the primary), which the client learned of
  // only from the seed's hello reply.
  bool saw_insert = false;
  for (const auto& rc : s->RecentCommands())
    if (rc.name == "insert") {
      EXPECT_EQ(rc.member, 0);
      saw_insert = true;
    }
  EXPECT_TRUE(saw_insert);
  size_t n = 0;
  // The driver allocates this array, which is why it is handed back below.
  mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(c.get(), &n);
  EXPECT_EQ(n, 3u);
  int primaries = 0;
  // Each comparison adds 0 or 1, so the sum is the number of primaries.
  for (size_t i = 0; i < n; ++i) primaries += std::string(mongoc_server_description_type(sds[i])) == "RSPrimary";
  mongoc_server_descriptions_destroy_all(sds, n);
  EXPECT_EQ(primaries, 1);
}

TEST(VexnoServerTopology, SecondaryServesDirectReadsAndRefusesWrites) {
  auto s = StartServer(SetOf(2));
  ASSERT_TRUE(s);
  // This insert goes straight to the store and not through a member, so it needs no primary.
  ASSERT_TRUE(s->Insert("app", "things", J("{\"k\": 1}")));
  Client direct(*s, ClientOpts().Seed(1).Direct());
  // A direct connection reads with primaryPreferred, which a secondary serves.
  auto* coll = direct.Coll("app", "things");
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, BsonDoc("{}"), nullptr, nullptr);
  EXPECT_EQ(Drain(cur).size(), 1u);
  mongoc_cursor_destroy(cur);
  bson_error_t e;
  // The refusal comes from the server, since a direct connection sends the write to the seed
  // whatever its role. The count of 1 afterwards shows that nothing was stored.
  EXPECT_FALSE(mongoc_collection_insert_one(coll, BsonDoc("{\"k\": 2}"), nullptr, nullptr, &e));
  EXPECT_STREQ(e.message, "not master");
  EXPECT_EQ(e.code, 10107u);
  EXPECT_EQ(s->CountDocuments("app", "things"), 1);
}

TEST(VexnoServerTopology, ConfigServerAndRouterAnswerAsTheirRole) {
  Options co;
  co.topology = Topology::kConfigServer;
  auto cfg = StartServer(co);
  ASSERT_TRUE(cfg);
  // This is the one name with a '$' that CreateLocked accepts.
  EXPECT_EQ(cfg->OplogNamespace(), "local.oplog.$main");
  Client cc(*cfg, ClientOpts().Direct());
  std::string hello = cc.Command("admin", "{\"isMaster\": 1}");
  EXPECT_NE(hello.find("\"ismaster\" : true"), std::string::npos) << hello;
  // A setName would make the driver take the server for a member of a replica set; here it has to
  // look like a single writable server.
  EXPECT_EQ(hello.find("setName"), std::string::npos) << hello;
  // The oplog has to be listed in the system.namespaces of local itself, where a client can look
  // for it.
  std::string cnt = cc.Command("local", "{\"count\": \"system.namespaces\", \"query\": {\"name\": \"local.oplog.$main\"}}");
  EXPECT_NE(cnt.find("\"n\" : 1"), std::string::npos) << cnt;

  Options ro;
  ro.topology = Topology::kRouter;
  auto router = StartServer(ro);
  ASSERT_TRUE(router);
  Client rc(*router, ClientOpts().Direct());
  hello = rc.Command("admin", "{\"isMaster\": 1}");
  // This message is how a driver recognizes a router.
  EXPECT_NE(hello.find("\"msg\" : \"isdbgrid\""), std::string::npos) << hello;
  // The balancer's lock document is there, its state a 32-bit 0.
  auto* locks = rc.Coll("config", "locks");
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(locks, BsonDoc("{\"_id\": \"balancer\"}"), nullptr, nullptr);
  auto docs = Drain(cur);
  mongoc_cursor_destroy(cur);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find("\"state\" : 0"), std::string::npos);
  // Upsert of the balancer setting creates the document, a second one modifies it.
  auto* settings = rc.Coll("config", "settings");
  BsonDoc upsert_opts(BCON_NEW("upsert", BCON_BOOL(true)));
  bson_t reply;
  bson_error_t e;
  // Nothing matches yet, so the document is built from the filter's _id and the $set. The driver
  // initializes `reply` in each call, so it has to be destroyed before it is used again.
  ASSERT_TRUE(mongoc_collection_update_one(settings, BsonDoc("{\"_id\": \"balancer\"}"),
                                           BsonDoc("{\"$set\": {\"stopped\": true}}"), upsert_opts, &reply, &e))
      << e.message;
  EXPECT_NE(Json(&reply).find("\"upsertedCount\" : 1"), std::string::npos) << Json(&reply);
  bson_destroy(&reply);
  // Without the upsert option this succeeds in changing something only if the first call stored
  // the document.
  ASSERT_TRUE(mongoc_collection_update_one(settings, BsonDoc("{\"_id\": \"balancer\"}"),
                                           BsonDoc("{\"$set\": {\"stopped\": false}}"), nullptr, &reply, &e));
  EXPECT_NE(Json(&reply).find("\"modifiedCount\" : 1"), std::string::npos) << Json(&reply);
  bson_destroy(&reply);
  auto stored = router->ReadCollection("config", "settings");
  // One document shows that the second update changed the first one's result and did not add
  // another.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ToJson(stored[0]), "{ \"_id\" : \"balancer\", \"stopped\" : false }");
}

// ---------------------------------------------------------------- cursors

// A one-member set with one oplog entry (at ts0) and a client.
class VexnoServerTail : public ::testing::Test {
 protected:
  // Members are initialized in this order and each needs the one before it. They are destroyed in
  // reverse, so the client is gone before the server stops.
  std::unique_ptr<Server> s = StartServer(SetOf(1));
  Timestamp ts0 = s->AppendOplogEntry().first;
  Client c{*s};
  mongoc_collection_t* oplog = c.Coll("local", "oplog.rs");
};

TEST_F(VexnoServerTail, AwaitDataGetMoreWaitsAndWakesOnAppend) {
  // Time-out: nothing arrives; the cursor stays alive and the getMore lasted
  // at least its await time.
  mongoc_cursor_t* cur = TailFrom(oplog, ts0, 300);
  const bson_t* d;
  // The entry at ts0 comes with the first batch. The next call has nothing buffered and sends the
  // getMore that is being timed.
  ASSERT_TRUE(mongoc_cursor_next(cur, &d));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(mongoc_cursor_next(cur, &d));
  // The bound is a little under the 300 ms await to allow for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(250));
  bson_error_t e;
  EXPECT_FALSE(mongoc_cursor_error(cur, &e)) << e.message;
  // Still alive means that the client may simply ask again; an empty tailable batch is not the
  // end.
  EXPECT_TRUE(mongoc_cursor_more(cur));

  // Wake-up: a getMore with a long await is waiting when the entry is
  // appended; the same getMore returns it.
  mongoc_cursor_destroy(cur);
  // The await is now 60 seconds, so a prompt return has to come from the append and not from the
  // time-out.
  cur = TailFrom(oplog, ts0, 60000);
  ASSERT_TRUE(mongoc_cursor_next(cur, &d));
  // Read before the writer thread starts, so that the comparison below covers the one call to
  // next.
  int64_t before = s->CommandCount("getMore");
  std::thread writer = OnNextGetMore(*s, [&] {
    std::this_thread::sleep_for(milliseconds(20));  // let the getMore reach its wait
    s->AppendOplogEntry();
  });
  // Blocks in the getMore until the writer appends. The thread is joined before any ASSERT can
  // leave the test, because destroying a joinable std::thread ends the program.
  bool got = mongoc_cursor_next(cur, &d);
  writer.join();
  ASSERT_TRUE(got);
  // Exactly one more getMore: the waiting one returned the entry itself instead of coming back
  // empty and being repeated.
  EXPECT_EQ(s->CommandCount("getMore"), before + 1);
  // `d` points into memory owned by the cursor, so it is compared before the cursor is destroyed.
  EXPECT_EQ(OplogPosition(Bson(reinterpret_cast<const char*>(bson_get_data(d)), d->len))->first,
            OplogPosition(*s->LastOplogEntry())->first);
  mongoc_cursor_destroy(cur);
  EXPECT_TRUE(Eventually([&] { return s->OpenCursors() == 0; }));
}

// The getMore has 60 seconds to wait, so it ends early only if stopping the member breaks it off.
TEST_F(VexnoServerTail, StoppingTheMemberEndsAWaitingGetMore) {
  mongoc_cursor_t* cur = TailFrom(oplog, ts0, 60000);
  const bson_t* d;
  ASSERT_TRUE(mongoc_cursor_next(cur, &d));
  // The stop has to come from another thread, as this one is blocked in the getMore.
  std::thread stopper = OnNextGetMore(*s, [&] { s->StopMember(0); });
  EXPECT_FALSE(mongoc_cursor_next(cur, &d));
  stopper.join();
  bson_error_t e;
  EXPECT_TRUE(mongoc_cursor_error(cur, &e));
  // The client library has to see a lost connection here, which a caller can treat differently
  // from an error reply.
  EXPECT_EQ(vexno::CategoryOf(e.domain, e.code), vexno::ErrorCategory::Network);
  mongoc_cursor_destroy(cur);
}

TEST(VexnoServerCursor, BatchesExhaustionAndKillCursors) {
  Options o = SetOf(1);
  o.max_batch_bytes = 10 * 1024;
  auto s = StartServer(o);
  ASSERT_TRUE(s);
  // With its generated _id each of these documents takes 29 bytes: 5 for the frame, 17 for _id and
  // 7 for i.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(s->Insert("app", "small", J("{\"i\": " + std::to_string(i) + "}")));
  std::string pad(1000, 'p');
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(s->Insert("app", "big", J("{\"i\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}")));
  Client c(*s);

  // `get_mores` is the number of getMore commands after the find. In the second case 149 documents
  // of 29 bytes remain, 4321 bytes, which fit one 10240-byte batch. A padded document has 1039
  // bytes, so nine make 9351 and a tenth would pass the limit.
  struct Case {
    const char* coll;
    const char* opts;
    size_t docs;
    int64_t get_mores;
  };
  const Case cases[] = {
      {"small", "{\"batchSize\": 100}", 250, 2},  // 100 + 100 + 50
      {"small", "{}", 250, 1},                    // 101 first, the rest within the byte bound
      {"small", "{\"limit\": 5}", 5, 0},
      {"small", "{\"skip\": 240}", 10, 0},
      {"big", "{}", 30, 3},  // ~1 KiB documents, 10 KiB batches: 9 + 9 + 9 + 3
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.coll) + " " + k.opts);
    auto* coll = c.Coll("app", k.coll);
    // Commands are counted over the server's whole life, so each case looks at the difference.
    int64_t before = s->CommandCount("getMore");
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, BsonDoc("{}"), BsonDoc(k.opts), nullptr);
    EXPECT_EQ(Drain(cur).size(), k.docs);
    EXPECT_EQ(s->CommandCount("getMore") - before, k.get_mores);
    // The client has seen the cursor end, and the server holds none either, without the client
    // having to kill it.
    EXPECT_FALSE(mongoc_cursor_more(cur));
    mongoc_cursor_destroy(cur);
    EXPECT_EQ(s->OpenCursors(), 0);
  }

  // A cursor abandoned before its end is killed by the client.
  auto* coll = c.Coll("app", "small");
  // 240 of the 250 documents are still unread, so the cursor is open on the server when the client
  // lets go of it.
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, BsonDoc("{}"), BsonDoc("{\"batchSize\": 10}"), nullptr);
  const bson_t* d;
  ASSERT_TRUE(mongoc_cursor_next(cur, &d));
  EXPECT_EQ(s->OpenCursors(), 1);
  mongoc_cursor_destroy(cur);
  // The total is 1 for the whole test, which also shows that none of the cursors read to their end
  // above was killed.
  EXPECT_EQ(s->CommandCount("killCursors"), 1);
  EXPECT_EQ(s->OpenCursors(), 0);

  // getMore on an unknown id is CursorNotFound.
  std::string r = c.Command("app", "{\"getMore\": {\"$numberLong\": \"12345\"}, \"collection\": \"small\"}");
  EXPECT_EQ(r, "ERROR cursor id 12345 not found");
}

TEST(VexnoServerCursor, FiltersSortsAndNewestEntry) {
  auto s = StartServer(SetOf(1));
  ASSERT_TRUE(s);
  std::vector<std::pair<Timestamp, int64_t>> pos;
  // These five entries are told apart by their hashes, which the expectations below search for.
  for (int i = 0; i < 5; ++i) pos.push_back(s->AppendOplogEntry());
  // The values of v are 7, 9 and 8 in insertion order, so the order of storage, of _id and of v
  // all differ and a sort that did nothing would show. The three inserts also add oplog entries,
  // the newest being the one for _id 2.
  for (int i : {3, 1, 2}) ASSERT_TRUE(s->Insert("app", "s", J("{\"_id\": " + std::to_string(i) + ", \"v\": " + std::to_string(10 - i) + "}")));
  Client c(*s);
  auto* oplog = c.Coll("local", "oplog.rs");
  // Writes a timestamp in extended JSON so that it can be placed in a filter text.
  auto ts = [](Timestamp t) { return "{\"$timestamp\": {\"t\": " + std::to_string(t.t) + ", \"i\": " + std::to_string(t.i) + "}}"; };
  struct Case {
    mongoc_collection_t* coll;
    std::string filter, opts;
    // Its length is also the exact number of documents expected.
    std::vector<std::string> expect_substr;  // in order
  };
  auto* app = c.Coll("app", "s");
  std::string h4 = std::to_string(pos[4].second), h2 = std::to_string(pos[2].second);
  const Case cases[] = {
      {oplog, "{}", "{\"sort\": {\"$natural\": -1}, \"limit\": 1}", {"\"ns\" : \"app.s\", \"o\" : { \"_id\" : 2"}},
      {oplog, "{\"ts\": {\"$gte\": " + ts(pos[2].first) + "}}", "{\"limit\": 1, \"singleBatch\": true}", {"\"h\" : " + h2}},
      {oplog, "{\"ts\": {\"$gt\": " + ts(pos[3].first) + ", \"$lte\": " + ts(pos[4].first) + "}}", "{}", {"\"h\" : " + h4}},
      {oplog, "{\"op\": \"n\", \"ts\": {\"$lt\": " + ts(pos[1].first) + "}}", "{}", {"\"h\" : " + std::to_string(pos[0].second)}},
      {app, "{\"_id\": 2}", "{}", {"\"_id\" : 2"}},
      {app, "{}", "{\"sort\": {\"v\": 1}}", {"\"_id\" : 3", "\"_id\" : 2", "\"_id\" : 1"}},
      {app, "{\"v\": {\"$in\": [7, 9]}}", "{\"sort\": {\"_id\": -1}}", {"\"_id\" : 3", "\"_id\" : 1"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filter + " " + k.opts);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(k.coll, BsonDoc(k.filter), BsonDoc(k.opts), nullptr);
    auto docs = Drain(cur);
    mongoc_cursor_destroy(cur);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(docs.size(), k.expect_substr.size());
    for (size_t i = 0; i < docs.size(); ++i) EXPECT_NE(docs[i].find(k.expect_substr[i]), std::string::npos) << docs[i];
  }
  // An unknown operator is the server's BadValue, not an empty result.
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(app, BsonDoc("{\"v\": {\"$near\": 1}}"), nullptr, nullptr);
  bson_error_t e;
  // Passing `e` keeps Drain from failing the test over the error that is wanted here.
  Drain(cur, &e);
  EXPECT_EQ(e.code, 2u);
  EXPECT_STREQ(e.message, "unknown operator: $near");
  mongoc_cursor_destroy(cur);
}

// Removes the entry a tailing cursor has read last, in three ways, and expects the same error each
// time. A cursor that silently went on would hide lost entries from its reader.
TEST(VexnoServerCursor, TruncationCappingAndRollbackLoseTheTailingPosition) {
  enum Mode { kTruncate, kCapping, kRollback };
  for (Mode mode : {kTruncate, kCapping, kRollback}) {
    SCOPED_TRACE(mode == kTruncate ? "truncate" : (mode == kCapping ? "capping" : "rollback"));
    Options o = SetOf(1);
    // With room for 4, the four entries appended later push out the four that the cursor has read.
    if (mode == kCapping) o.oplog_max_docs = 4;
    auto s = StartServer(o);
    ASSERT_TRUE(s);
    std::vector<std::pair<Timestamp, int64_t>> pos;
    for (int i = 0; i < 4; ++i) pos.push_back(s->AppendOplogEntry());
    Client c(*s);
    auto* oplog = c.Coll("local", "oplog.rs");
    mongoc_cursor_t* cur = TailFrom(oplog, pos[0].first, 200);
    EXPECT_EQ(Drain(cur).size(), 4u);  // ends with a time-out, cursor alive
    ASSERT_TRUE(mongoc_cursor_more(cur));
    if (mode == kRollback) {
      // Keeping up to the second entry removes the third and fourth, hence 2. The argument is
      // evaluated first, so NextTimestamp has released the lock before RollbackOplog takes it.
      EXPECT_EQ(s->RollbackOplog(pos[1].first, {OplogEntry(s->NextTimestamp(), 77, "n", "", J("{}"))}), 2);
    } else if (mode == kTruncate) {
      // All four entries go, and one new entry follows, so the oplog is not empty when the cursor
      // asks again.
      EXPECT_EQ(s->TruncateOplog(4), 4);
      s->AppendOplogEntry();
    } else {
      for (int i = 0; i < 4; ++i) s->AppendOplogEntry();
      EXPECT_EQ(s->ReadOplog().size(), 4u);
    }
    bson_error_t e;
    // The new entries must not be returned: the cursor gets an error and no documents.
    EXPECT_TRUE(Drain(cur, &e).empty());
    EXPECT_EQ(e.code, 136u);
    EXPECT_EQ(std::string(e.message).rfind("CollectionScan died due to position in capped collection being deleted", 0), 0u)
        << e.message;
    // After the error both sides have given up the cursor, so a reader has to start with a new
    // find.
    EXPECT_FALSE(mongoc_cursor_more(cur));
    mongoc_cursor_destroy(cur);
    EXPECT_EQ(s->OpenCursors(), 0);
  }
}

TEST(VexnoServerCursor, TailableFindOnAnEmptyOplogIsDeadAndOnANonCappedCollectionFails) {
  auto s = StartServer(SetOf(1));
  ASSERT_TRUE(s);
  Client c(*s);
  mongoc_cursor_t* cur = TailFrom(c.Coll("local", "oplog.rs"), {0, 0}, 100);
  bson_error_t e;
  // Drain gets no `err` here, so it also checks that the empty result is not an error.
  EXPECT_TRUE(Drain(cur).empty());
  // The cursor is dead though nothing failed. A client that wants to wait for the first entry has
  // to repeat the find.
  EXPECT_FALSE(mongoc_cursor_more(cur));
  mongoc_cursor_destroy(cur);
  ASSERT_TRUE(s->Insert("app", "plain", J("{}")));
  // The same find against an ordinary collection is refused with an error instead.
  cur = TailFrom(c.Coll("app", "plain"), {0, 0}, 100);
  Drain(cur, &e);
  EXPECT_EQ(e.code, 2u);
  EXPECT_NE(std::string(e.message).find("tailable cursor requested on non capped collection"), std::string::npos);
  mongoc_cursor_destroy(cur);
}

// ---------------------------------------------------------------- catalog

// Finds by _id and catalog lookups by name/ns are answered from an index;
// they must answer exactly as a scan would, also after removals.
TEST(VexnoServerCatalog, IndexedFindsAnswerAsAScanWould) {
  auto s = StartServer(SetOf(1));
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(s->Insert("shop", "orders", J("{\"_id\": " + std::to_string(i) + ", \"st\": \"s" + std::to_string(i) + "\"}")));
  // The ring holds two documents, so the third insert pushes out _id 0; the 1 MiB size limit is
  // not reached.
  ASSERT_TRUE(s->CreateCollection("shop", "ring", true, 1 << 20, 2));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Insert("shop", "ring", J("{\"_id\": " + std::to_string(i) + "}")));
  // Creating and dropping a collection gives the catalog entries that have to disappear from its
  // index too.
  ASSERT_TRUE(s->CreateCollection("shop", "gone"));
  ASSERT_TRUE(s->DropCollection("shop", "gone"));
  Client c(*s);
  struct Case {
    std::string filter;
    const char* coll;
    std::string expect;  // the reply's first batch
  };
  const Case cases[] = {
      {"{\"_id\": 3}", "orders", "[ { \"_id\" : 3, \"st\" : \"s3\" } ]"},
      {"{\"_id\": 9}", "orders", "[  ]"},
      {"{\"_id\": 3.0}", "orders", "[ { \"_id\" : 3, \"st\" : \"s3\" } ]"},  // numbers compare by value
      {"{\"_id\": {\"$numberLong\": \"4\"}}", "orders", "[ { \"_id\" : 4, \"st\" : \"s4\" } ]"},
      {"{\"_id\": 0}", "ring", "[  ]"},                                  // capped out
      {"{\"_id\": 2}", "ring", "[ { \"_id\" : 2 } ]"},
      {"{\"name\": \"shop.orders\"}", "system.namespaces", "[ { \"name\" : \"shop.orders\" } ]"},
      {"{\"name\": \"shop.gone\"}", "system.namespaces", "[  ]"},       // dropped
      {"{\"ns\": \"shop.gone\"}", "system.indexes", "[  ]"},
      {"{\"ns\": \"shop.orders\"}", "system.indexes",
       "[ { \"v\" : 1, \"key\" : { \"_id\" : 1 }, \"name\" : \"_id_\", \"ns\" : \"shop.orders\" } ]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filter + " on " + k.coll);
    // The find is sent as a plain command so that the reply itself can be compared. An empty array
    // prints as "[  ]", with two blanks.
    std::string r = c.Command("shop", "{\"find\": \"" + std::string(k.coll) + "\", \"filter\": " + k.filter + "}");
    EXPECT_NE(r.find("\"firstBatch\" : " + k.expect), std::string::npos) << r;
  }
}

// A cursor left idle longer than the time-out is gone at its next getMore.
TEST(VexnoServerCursors, IdleCursorsTimeOut) {
  vexno_test::Options o = SetOf(1);
  // A second: the use "within the time-out" below must stay within it on
  // a loaded machine too (100 ms was overrun under the sanitizers).
  o.cursor_idle_timeout = std::chrono::milliseconds(1000);
  auto s = StartServer(o);
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Insert("shop", "orders", J("{\"_id\": " + std::to_string(i) + "}")));
  Client c(*s);
  // Cuts out the text after the cursor's "id" label, 7 characters long, up to a blank, comma or
  // brace: "id" : 42 } gives 42. The opening quote in the search keeps it from stopping at an
  // "_id" inside a document.
  auto cursorId = [&](const std::string& reply) {
    auto at = reply.find("\"id\" : ");
    return reply.substr(at + 7, reply.find_first_of(" ,}", at + 7) - at - 7);
  };
  // One document per batch leaves four unread, so the server has to keep the cursor.
  std::string first = c.Command("shop", "{\"find\": \"orders\", \"batchSize\": 1}");
  std::string id = cursorId(first);
  // Used within the time-out: it lives on.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::string more = c.Command("shop", "{\"getMore\": {\"$numberLong\": \"" + id + "\"}, \"collection\": \"orders\", \"batchSize\": 1}");
  // The find returned _id 0, so _id 1 shows that the cursor kept its place.
  EXPECT_NE(more.find("\"nextBatch\" : [ { \"_id\" : 1 } ]"), std::string::npos) << more;
  // 2500 ms is well past the 1000 ms time-out, counted from the getMore above.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string late = c.Command("shop", "{\"getMore\": {\"$numberLong\": \"" + id + "\"}, \"collection\": \"orders\", \"batchSize\": 1}");
  EXPECT_NE(late.find("ERROR cursor id " + id + " not found"), std::string::npos) << late;
}

TEST(VexnoServerCatalog, ListingsCountsAndCollStats) {
  auto s = StartServer(SetOf(1));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Insert("shop", "orders", J("{\"_id\": 1, \"st\": \"new\"}")));
  ASSERT_TRUE(s->Insert("shop", "orders", J("{\"_id\": 2, \"st\": \"old\"}")));
  ASSERT_TRUE(s->Insert("shop", "orders", J("{\"_id\": 3, \"st\": \"new\"}")));
  ASSERT_TRUE(s->CreateCollection("shop", "events", true, 4096, 10));
  // Has no documents, so its database must be listed and reported as empty.
  ASSERT_TRUE(s->CreateCollection("void", "nothing"));
  Client c(*s);
  // The expected texts start and end around values that are not fixed, such as the sizes in
  // listDatabases. The listings come in name order, not in order of creation.
  struct Case {
    const char* db;
    std::string cmd;
    std::string expect;  // substring of the reply
  };
  const Case cases[] = {
      {"admin", "{\"listDatabases\": 1, \"nameOnly\": true}",
       "\"databases\" : [ { \"name\" : \"local\" }, { \"name\" : \"shop\" }, { \"name\" : \"void\" } ]"},
      {"admin", "{\"listDatabases\": 1}", "\"empty\" : false }, { \"name\" : \"void\", \"sizeOnDisk\" : "},
      {"admin", "{\"listDatabases\": 1}", "\"empty\" : true } ], \"totalSize\" : "},
      {"shop", "{\"listCollections\": 1, \"nameOnly\": true}",
       "\"firstBatch\" : [ { \"name\" : \"events\", \"type\" : \"collection\" }, { \"name\" : \"orders\", \"type\" : "
       "\"collection\" }, { \"name\" : \"system.indexes\", \"type\" : \"collection\" }, { \"name\" : "
       "\"system.namespaces\", \"type\" : \"collection\" } ], \"id\" : 0"},
      {"shop", "{\"count\": \"orders\", \"query\": {\"st\": \"new\"}}", "{ \"n\" : 2, \"ok\" : 1.0 }"},
      {"shop", "{\"count\": \"orders\"}", "{ \"n\" : 3, \"ok\" : 1.0 }"},
      {"shop", "{\"count\": \"missing\"}", "{ \"n\" : 0, \"ok\" : 1.0 }"},
      {"shop", "{\"count\": \"system.namespaces\", \"query\": {\"name\": \"shop.orders\"}}", "\"n\" : 1,"},
      {"local", "{\"count\": \"system.namespaces\", \"query\": {\"name\": \"local.oplog.rs\"}}", "\"n\" : 1,"},
      {"shop", "{\"collstats\": \"events\"}", "\"capped\" : true, \"max\" : 10, \"maxSize\" : 4096"},
      {"shop", "{\"collstats\": \"orders\"}", "\"count\" : 3,"},
      {"shop", "{\"collstats\": \"missing\"}", "ERROR Collection [shop.missing] not found."},
      {"shop", "{\"frobnicate\": 1}", "ERROR no such command: 'frobnicate'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd);
    std::string r = c.Command(k.db, k.cmd);
    EXPECT_NE(r.find(k.expect), std::string::npos) << r;
  }
  // The legacy catalog: namespaces (with creation options) and the _id index.
  auto ns = s->ReadCollection("shop", "system.namespaces");
  std::string all;
  // Joins the namespace documents into one text, so the checks do not depend on their order.
  for (const auto& d : ns) all += ToJson(d) + "\n";
  EXPECT_NE(all.find("{ \"name\" : \"shop.orders\" }"), std::string::npos) << all;
  EXPECT_NE(all.find("{ \"name\" : \"shop.orders.$_id_\" }"), std::string::npos) << all;
  // These options were not passed in; CreateCollection built them from its arguments.
  EXPECT_NE(all.find("{ \"name\" : \"shop.events\", \"options\" : { \"create\" : \"events\", \"capped\" : true, \"size\" : 4096, \"max\" : 10 } }"),
            std::string::npos)
      << all;
  auto idx = s->ReadCollection("shop", "system.indexes");
  // One _id index each for orders and events; the capped collection has one too. The entry for
  // orders comes first because its insert created the collection first.
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(ToJson(idx[0]), "{ \"v\" : 1, \"key\" : { \"_id\" : 1 }, \"name\" : \"_id_\", \"ns\" : \"shop.orders\" }");
  // Dropping removes the catalog entries.
  EXPECT_EQ(c.Command("shop", "{\"drop\": \"orders\"}").rfind("{ \"nIndexesWas\" : 1", 0), 0u);
  // CatalogRemove must have deleted the index document along with the collection. The one for
  // events has another ns and is not counted.
  EXPECT_EQ(c.Command("shop", "{\"count\": \"system.indexes\", \"query\": {\"ns\": \"shop.orders\"}}"),
            "{ \"n\" : 0, \"ok\" : 1.0 }");
}

// ---------------------------------------------------------------- writes

TEST(VexnoServerWrites, InsertsAndUpdatesAppendOplogEntries) {
  auto s = StartServer(SetOf(3));
  ASSERT_TRUE(s);
  Client c(*s, ClientOpts().Set());
  auto* coll = c.Coll("app", "users");
  bson_error_t e;
  ASSERT_TRUE(mongoc_collection_insert_one(coll, BsonDoc("{\"_id\": 7, \"name\": \"a\"}"), nullptr, nullptr, &e)) << e.message;
  BsonDoc upsert(BCON_NEW("upsert", BCON_BOOL(true)));
  // The document exists, so the upsert option has no effect and this is logged as an update.
  ASSERT_TRUE(mongoc_collection_update_one(coll, BsonDoc("{\"_id\": 7}"), BsonDoc("{\"$set\": {\"name\": \"b\"}, \"$inc\": {\"n\": 1}}"),
                                           upsert, nullptr, &e))
      << e.message;
  // Nothing has _id 8, so the same option turns this into an insert, and it has to be logged as
  // one.
  ASSERT_TRUE(mongoc_collection_update_one(coll, BsonDoc("{\"_id\": 8}"), BsonDoc("{\"$set\": {\"name\": \"c\"}}"), upsert,
                                           nullptr, &e))
      << e.message;
  // A duplicate _id is a write error with the server's code.
  EXPECT_FALSE(mongoc_collection_insert_one(coll, BsonDoc("{\"_id\": 7}"), nullptr, nullptr, &e));
  EXPECT_EQ(e.code, 11000u);

  auto docs = s->ReadCollection("app", "users");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(ToJson(docs[0]), "{ \"_id\" : 7, \"name\" : \"b\", \"n\" : 1 }");
  EXPECT_EQ(ToJson(docs[1]), "{ \"_id\" : 8, \"name\" : \"c\" }");
  auto oplog = s->ReadOplog();
  // Three entries for four writes: the refused duplicate must leave none.
  ASSERT_EQ(oplog.size(), 3u);
  std::vector<std::string> ops;
  Timestamp last{0, 0};
  for (const auto& d : oplog) {
    auto p = OplogPosition(d);
    ASSERT_TRUE(p);
    // Strictly rising positions are what allows a reader to continue with $gt after the last one
    // it saw.
    EXPECT_GT(p->first, last);
    last = p->first;
    std::string j = ToJson(d);
    // Cutting the text at "op" leaves out the timestamp and the hash, which differ from run to
    // run.
    ops.push_back(j.substr(j.find("\"op\"")));
  }
  EXPECT_EQ(ops[0], "\"op\" : \"i\", \"ns\" : \"app.users\", \"o\" : { \"_id\" : 7, \"name\" : \"a\" } }");
  // The entry for an update command keeps its operators in `o` and names the document in `o2`.
  EXPECT_EQ(ops[1], "\"op\" : \"u\", \"ns\" : \"app.users\", \"o\" : { \"$set\" : { \"name\" : \"b\" }, \"$inc\" : { \"n\" : 1 } }, \"o2\" : { \"_id\" : 7 } }");
  EXPECT_EQ(ops[2], "\"op\" : \"i\", \"ns\" : \"app.users\", \"o\" : { \"_id\" : 8, \"name\" : \"c\" } }");
}

TEST(VexnoServerWrites, TokenEntryIsStoredAsSentOrStampedLikeARealServer) {
  const std::string token_tail =
      "\"ns\" : \"\", \"op\" : \"n\", \"o\" : { \"backup_token\" : 1700000000 }, \"h\" : 1700000000 }";
  for (bool stamp : {false, true}) {
    SCOPED_TRACE(stamp ? "stamped" : "as sent");
    Options o = SetOf(1);
    // With the option on, a zero timestamp among a document's first two fields is replaced as it
    // is stored; the token below has its ts first.
    o.stamp_zero_timestamps = stamp;
    auto s = StartServer(o);
    ASSERT_TRUE(s);
    auto [ts0, h0] = s->AppendOplogEntry();
    Client c(*s);
    auto* oplog = c.Coll("local", "oplog.rs");
    mongoc_cursor_t* tail = TailFrom(oplog, ts0, 200);
    // Reads the entry at ts0, so whatever the tail returns later was added after this point.
    EXPECT_EQ(Drain(tail).size(), 1u);
    // A token entry, built field by field and sent in the command body so the
    // client adds no _id.
    BsonDoc cmd("{\"insert\": \"oplog.rs\", \"documents\": [{\"ts\": {\"$timestamp\": {\"t\": 0, \"i\": 0}}, \"ns\": \"\", "
                "\"op\": \"n\", \"o\": {\"backup_token\": {\"$numberLong\": \"1700000000\"}}, \"h\": {\"$numberLong\": "
                "\"1700000000\"}}]}");
    bson_t reply;
    bson_error_t e;
    ASSERT_TRUE(mongoc_collection_write_command_with_opts(oplog, cmd, nullptr, &reply, &e)) << e.message;
    EXPECT_NE(Json(&reply).find("\"n\" : 1"), std::string::npos);
    bson_destroy(&reply);
    auto last = s->LastOplogEntry();
    ASSERT_TRUE(last);
    auto pos = OplogPosition(*last);
    ASSERT_TRUE(pos);
    std::string j = ToJson(*last);
    // The comparison starts at "ns" because the ts before it depends on the mode.
    EXPECT_EQ(j.substr(j.find("\"ns\"")), token_tail);
    // Only a stamped token has a position after the tail's, so only then does
    // the tail read it.
    auto seen = Drain(tail);
    if (stamp) {
      EXPECT_GT(pos->first, ts0);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_NE(seen[0].find("backup_token"), std::string::npos);
    } else {
      // The token is last in storage with a position of zero, as LastOplogEntry goes by storage
      // order.
      EXPECT_EQ(pos->first, (Timestamp{0, 0}));
      EXPECT_TRUE(seen.empty());
    }
    mongoc_cursor_destroy(tail);
  }
}

// The server carries out an insert but closes the connection without answering, so the client
// cannot know the outcome and sends it again. The repeat has to be answered from the remembered
// reply and not applied a second time.
TEST(VexnoServerWrites, RetriedInsertAfterADroppedReplyIsAppliedOnce) {
  auto s = StartServer(SetOf(3));
  ASSERT_TRUE(s);
  Client c(*s, ClientOpts().Set());
  auto* coll = c.Coll("app", "once");
  bson_error_t e;
  // The first insert gets discovery and the connection out of the way and makes up the first of
  // the three counted below.
  ASSERT_TRUE(mongoc_collection_insert_one(coll, BsonDoc("{\"warm\": 1}"), nullptr, nullptr, &e)) << e.message;
  FailSpec f;
  f.command = "insert";
  f.mode = FailMode::kCloseAfterExecute;
  s->FailNext(f);
  ASSERT_TRUE(mongoc_collection_insert_one(coll, BsonDoc("{\"_id\": \"x\"}"), nullptr, nullptr, &e)) << e.message;
  EXPECT_EQ(s->CommandCount("insert"), 3);  // warm-up, the dropped one, its retry
  // The warm-up document and "x". The fixed _id would turn a second application into a duplicate
  // key error.
  EXPECT_EQ(s->CountDocuments("app", "once"), 2);
  int entries = 0;
  // Adds 1 for each entry that mentions the document; a repeated write must not be logged twice.
  for (const auto& d : s->ReadOplog()) entries += ToJson(d).find("\"_id\" : \"x\"") != std::string::npos;
  EXPECT_EQ(entries, 1);
}

// ---------------------------------------------------------------- faults

TEST(VexnoServerFaults, FailNextCommandAndDelay) {
  Options o;
  o.topology = Topology::kConfigServer;
  auto s = StartServer(o);
  ASSERT_TRUE(s);
  Client c(*s, ClientOpts().Direct());
  auto* oplog = c.Coll("local", "oplog.$main");
  // Writes to the oplog itself, which is not logged in turn, so each applied insert makes it
  // exactly one entry longer.
  auto insert = [&](bson_error_t* e) {
    return mongoc_collection_insert_one(oplog, BsonDoc("{\"op\": \"n\"}"), nullptr, nullptr, e);
  };
  struct Case {
    FailMode mode;
    const char* ns;
    bool fails;
    uint32_t code;
    const char* message;
    // Tells whether the document is stored in spite of the error. A write concern error is
    // reported after the write took place, so both `fails` and `applied` hold there.
    bool applied = false;
  };
  const Case cases[] = {
      {FailMode::kCommandError, "local.oplog.$main", true, 8000, "norepl"},
      {FailMode::kWriteError, "", true, 8000, "norepl"},
      {FailMode::kWriteConcernError, "", true, 8000, "norepl", true},  // applied, then reported
      {FailMode::kCommandError, "other.coll", false, 0, "", true},  // another namespace: not affected
  };
  for (const auto& k : cases) {
    FailSpec f;
    f.command = "insert";
    f.ns = k.ns;
    f.code = 8000;
    f.errmsg = "norepl";
    f.mode = k.mode;
    s->FailNext(f);
    bson_error_t e{};
    // Taken for each case, because the closing insert of the one before has made the oplog longer.
    size_t before = s->ReadOplog().size();
    EXPECT_EQ(insert(&e), !k.fails);
    if (k.fails) {
      EXPECT_EQ(e.code, k.code);
      EXPECT_STREQ(e.message, k.message);
    }
    EXPECT_EQ(s->ReadOplog().size(), before + (k.applied ? 1 : 0));
    // Takes away a failure that no command has used up, as in the case with another namespace.
    s->ClearFailures();
    EXPECT_TRUE(insert(&e)) << e.message;  // only the next command fails
  }
  s->DelayCommand("ping", milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Command("admin", "{\"ping\": 1}"), "{ \"ok\" : 1.0 }");
  // The bound is slightly under the 200 ms delay to allow for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(190));
  s->DelayCommand("ping", milliseconds(0));
}

TEST(VexnoServerFaults, StopAndRestartAMember) {
  auto s = StartServer(SetOf(3));
  ASSERT_TRUE(s);
  uint16_t port = s->Port(1);
  // The short selection time keeps the ping to the stopped member from waiting the usual 3
  // seconds.
  Client direct(*s, ClientOpts().Seed(1).Direct().Selection(500));
  ASSERT_EQ(direct.Command("admin", "{\"ping\": 1}"), "{ \"ok\" : 1.0 }");
  s->StopMember(1);
  EXPECT_FALSE(s->IsRunning(1));
  // Stopping the member also closes its open connections; the direct client's were the only ones
  // so far.
  EXPECT_EQ(s->OpenConnections(), 0);
  bson_error_t e;
  EXPECT_EQ(direct.Command("admin", "{\"ping\": 1}", &e).rfind("ERROR", 0), 0u);
  // The rest of the set keeps working.
  Client set(*s, ClientOpts().Set());
  EXPECT_TRUE(mongoc_collection_insert_one(set.Coll("app", "x"), BsonDoc("{}"), nullptr, nullptr, &e)) << e.message;
  ASSERT_TRUE(s->RestartMember(1));
  // The client knows the member by its address, so it can come back only if the port stays the
  // same.
  EXPECT_EQ(s->Port(1), port);
  // The client may need some tries before it notices that the member is back, hence the bounded
  // wait.
  EXPECT_TRUE(Eventually([&] { return direct.Command("admin", "{\"ping\": 1}") == "{ \"ok\" : 1.0 }"; }));
  // Dropping connections breaks the client's open socket; it reconnects.
  s->DropConnections();
  EXPECT_TRUE(Eventually([&] { return direct.Command("admin", "{\"ping\": 1}") == "{ \"ok\" : 1.0 }"; }));
}

// Moves the primary while a client is connected. The client must notice from the refused write and
// send the next one to the new primary.
TEST(VexnoServerFaults, PrimaryChangeIsFollowed) {
  auto s = StartServer(SetOf(2));
  ASSERT_TRUE(s);
  Client c(*s, ClientOpts().Set());
  bson_error_t e;
  auto* coll = c.Coll("app", "p");
  ASSERT_TRUE(mongoc_collection_insert_one(coll, BsonDoc("{}"), nullptr, nullptr, &e)) << e.message;
  s->SetPrimary(1);
  // The old primary now answers "not master"; the client rescans and follows.
  EXPECT_TRUE(Eventually([&] { return mongoc_collection_insert_one(coll, BsonDoc("{}"), nullptr, nullptr, &e); }));
  auto cmds = s->RecentCommands();
  ASSERT_FALSE(cmds.empty());
  // The last command received is the accepted insert, so it has to have reached member 1.
  EXPECT_EQ(cmds.back().member, 1);
}

// ---------------------------------------------------------------- authentication

TEST(VexnoServerAuth, ScramSha256LogsInAndRefusesABadPassword) {
  Options o = SetOf(1);
  o.user = "backup";
  o.password = "s3cret-pw";
  auto s = StartServer(o);
  ASSERT_TRUE(s);
  {
    // The block ends the client, so each of the three logins starts on connections of its own.
    Client good(*s, ClientOpts().Auth("backup", "s3cret-pw"));
    EXPECT_EQ(good.Command("admin", "{\"listDatabases\": 1, \"nameOnly\": true}").find("ERROR"), std::string::npos);
  }
  {
    Client bad(*s, ClientOpts().Auth("backup", "wrong"));
    bson_error_t e;
    std::string r = bad.Command("admin", "{\"ping\": 1}", &e);
    // The login happens when the ping needs a connection, so a wrong password appears as that
    // command's error.
    EXPECT_EQ(r, "ERROR Authentication failed.");
    EXPECT_EQ(vexno::CategoryOf(e.domain, e.code), vexno::ErrorCategory::Authentication);
  }
  {
    // Has no user at all. It can connect, but the server refuses the command itself with a
    // different message.
    Client anon(*s);
    EXPECT_EQ(anon.Command("admin", "{\"listDatabases\": 1}"), "ERROR command listDatabases requires authentication");
  }
}

// ---------------------------------------------------------------- program

#ifdef VEXNO_TESTSERVER_BIN
// Runs the standalone program with pipes on both ends.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    // `in` carries commands to the program and `out` brings its answers back; index 0 is the
    // reading end of each.
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must not keep the writing end of its own input, or it would not see the end of
      // input when the test closes its side.
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(VEXNO_TESTSERVER_BIN)};
      // These pointers refer to strings in `args`, which last until execv replaces the process.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit leaves without running the exit handlers and flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    // With the child's ends closed here, reading gives end of file once the program is gone,
    // instead of blocking.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Program() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    // Applies when End was not called, for instance after a failed ASSERT. Waiting after the kill
    // keeps a dead process from being left behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Blocks until the program has written a line. An empty result means end of output or an empty
  // line.
  std::string Line() {
    char buf[65536];
    if (!fgets(buf, sizeof buf, from_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string Ask(const std::string& cmd) {
    fprintf(to_, "%s\n", cmd.c_str());
    // Output to a pipe is buffered, so without the flush the command would stay here while Line
    // waits for its answer. Each command is taken to be answered by one line.
    fflush(to_);
    return Line();
  }
  // Closes standard input or sends `sig`, then returns the exit status.
  int End(int sig) {
    if (sig == 0) {
      fclose(to_);
      // Keeps the destructor from closing the stream a second time.
      to_ = nullptr;
    } else {
      kill(pid_, sig);
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    // The process has been waited for and its number may be given to another one, so the
    // destructor must not signal it.
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Takes the number after the last colon, so a line ending in ":40001" gives 40001.
uint16_t PortOf(const std::string& listening_line) {
  return uint16_t(std::stoi(listening_line.substr(listening_line.rfind(':') + 1)));
}

TEST(VexnoServerProgram, ControlChannelDrivesTheServer) {
  Program p({"--replset", "rsx", "--members", "2", "--seed-docs", "3"});
  // The two are initialized from left to right, so l0 gets the first line. Both have to be read
  // before the first Ask, or it would take one of them for its answer.
  std::string l0 = p.Line(), l1 = p.Line();
  ASSERT_EQ(l0.rfind("listening rsx-0 127.0.0.1:", 0), 0u) << l0;
  ASSERT_EQ(l1.rfind("listening rsx-1 127.0.0.1:", 0), 0u) << l1;
  EXPECT_EQ(p.Ask("count test seed"), "ok 3");
  EXPECT_EQ(p.Ask("insert app c {\"_id\": 1, \"a\": \"b c\"}"), "ok { \"_id\" : 1, \"a\" : \"b c\" }");
  EXPECT_EQ(p.Ask("oplog-append {\"ts\": {\"$timestamp\": {\"t\": 5, \"i\": 1}}, \"h\": {\"$numberLong\": \"9\"}, \"op\": \"n\"}"), "ok");
  // Applies to the next insert the server receives, which is the one sent by the driver below. It
  // has to follow the control channel's own insert.
  EXPECT_EQ(p.Ask("fail insert 8000 norepl"), "ok");
  EXPECT_EQ(p.Ask("bogus"), "error unknown command: bogus");

  // A client sees the data and the injected failure.
  mongoc_uri_t* uri = mongoc_uri_new(vexno::UriBuilder({"127.0.0.1:" + std::to_string(PortOf(l0))}).ReplicaSet("rsx").Text().c_str());
  mongoc_client_t* c = mongoc_client_new_from_uri(uri);
  mongoc_client_set_error_api(c, 2);
  mongoc_collection_t* coll = mongoc_client_get_collection(c, "app", "c");
  bson_error_t e;
  EXPECT_FALSE(mongoc_collection_insert_one(coll, BsonDoc("{\"_id\": 2}"), nullptr, nullptr, &e));
  EXPECT_STREQ(e.message, "norepl");
  // The one document is _id 1 from the control channel; the failed insert of _id 2 was not stored.
  EXPECT_EQ(mongoc_collection_count_documents(coll, BsonDoc("{}"), nullptr, nullptr, nullptr, &e), 1);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(c);
  mongoc_uri_destroy(uri);

  // The same member is addressed by its name here and by its index in the next command.
  EXPECT_EQ(p.Ask("stop rsx-1"), "ok");
  EXPECT_EQ(p.Ask("restart 1"), "ok");
  EXPECT_EQ(p.Ask("truncate 1"), "ok 1");
  int st = p.End(SIGTERM);
  // WIFEXITED makes sure that the program handled the signal and left by itself with status 0,
  // rather than being killed by it.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(VexnoServerProgram, EndsOnEndOfInput) {
  Program p({"--router"});
  ASSERT_EQ(p.Line().rfind("listening router 127.0.0.1:", 0), 0u);
  // Closes the program's input without a signal. End waits without a limit, so a program that
  // ignored the end of its input would hang the test here.
  int st = p.End(0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}
#endif

}  // namespace
}  // namespace vexno_test
