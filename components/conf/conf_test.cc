/*
 * Turns JSON texts into configuration records and checks every stage: how numbers convert, which
 * fields land in which record, which error a broken document gives, and what the text forms
 * reveal. The parsing tests build a document with J, hand it to ParseConf (directly or through
 * MustParse and StateOf) and read the shared records that come back. Smaller cases wrap one
 * replica set in a minimal document, while the breach table damages one place of kFull at a time,
 * so an edit to kFull can change the outcome of many cases. The tests share only constants and
 * helpers, and can run in any order.
 */
#include "components/conf/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "components/conf/parse.h"
#include "scrivel/format.h"

namespace conf {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two different inputs lead to this value: -2^63 itself, which is in range, and anything a 64-bit
// integer cannot hold, such as 2^63, an infinity or NaN. A result of kMin64 alone therefore does
// not tell which of the two happened.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// A document that uses every part of the schema. Passwords all contain
// "sekret" so that no text may show them.
constexpr const char* kFull = R"({
  "isPrimary": true,
  "extra": {"ignored": [1, 2]},
  "replicaSets": {
    "rs0": {
      "hosts": [{"hostname": "hostalpha", "port": 27017},
                {"hostname": "hostbeta", "port": 27018, "syncEligible": false, "other": 1}],
      "auth": {"username": "rsuser", "password": "sekret-rs", "db": "x"},
      "sync": {"required": 0, "unknown": true},
      "lastOplogSliceTimestamp": {"t": 2, "i": 3},
      "lastOplogHash": -7
    }
  },
  "clusters": [{
    "clusterId": "c1",
    "syncPointRequired": true,
    "vexnoses": [{"hostname": "hostrouter", "port": 27017, "auth": {"username": "ruser", "password": "sekret-r"}}],
    "configs": [{"rsId": "cfg", "hosts": [{"hostname": "hostcfg", "port": 27019}], "sync": {"required": 1},
                 "auth": {"username": "cuser", "password": "sekret-c"}}],
    "shards": [{"rsId": "rs1", "shardName": "s1", "hosts": [{"hostname": "hostshard", "port": 27020}],
                "sync": {"required": 2}, "commonPoints": [{"ts": {"t": 2, "i": 3}, "h": 5}],
                "auth": {"username": "suser", "password": "sekret-s"}}]
  }]
})";

// The third argument turns exceptions off, so malformed text yields a discarded value that the
// check below reports together with the text. The check is an EXPECT because a gtest ASSERT can
// only be used in a function that returns void.
Json J(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// After a failed parse the caller gets an empty Conf instead of null, so reading through the
// pointer stays defined and the failure is already recorded. Its lists are empty, however, so a
// test must check a size or use at() before it takes an element.
ConfPtr MustParse(const Json& j) {
  auto c = ParseConf(j);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : std::make_shared<const Conf>();
}

// {"isPrimary": true, "replicaSets": {"rs0": <rs>}, "clusters": []}
Json WithReplicaSet(const Json& rs) {
  Json j = J(R"({"isPrimary": true, "replicaSets": {}, "clusters": []})");
  // The key is absent from the base document, and operator[] inserts it. The replica set's Id in
  // the parsed result is therefore "rs0".
  j["replicaSets"]["rs0"] = rs;
  return j;
}

// Returns null when the parse failed, which is why callers assert the result before they read it.
// The Conf is destroyed on return, but the state lives on because State() hands out a shared
// pointer to it.
StatePtr StateOf(std::string_view rsText) {
  ConfPtr c = MustParse(WithReplicaSet(J(rsText)));
  if (c->ReplicaSets.size() != 1) return nullptr;
  return c->ReplicaSets[0]->State();
}

// Both conversions drop the fraction towards zero and give the smallest value of their width when
// the result does not fit. There is no wrapping and no clamping to the nearest limit: a value too
// large on the positive side also becomes the negative minimum.
TEST(NumberConversionTest, Int64AndInt32) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double d;
    // The 32-bit expectation is held in 64 bits too, so a result that wrongly kept more than 32
    // bits would show up as different instead of being narrowed to match.
    int64_t want64, want32;
  };
  // Truncation comes before the range test. For 32 bits, 2147483647.5 becomes 2147483647 and fits,
  // and -2147483648.5 becomes -2147483648 and fits, but 2147483648.0 is one too many and gives
  // -2147483648. A wrapping conversion would turn 4294967295.0 into -1, which the table rules out.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {-0.0, 0, 0},
      {2.9, 2, 2},
      {-0.5, 0, 0},
      {-2.9, -2, -2},
      {27017.9, 27017, 27017},
      {2147483647.0, 2147483647, 2147483647},
      {2147483647.5, 2147483647, 2147483647},
      {2147483648.0, 2147483648LL, -2147483648LL},
      {-2147483648.0, -2147483648LL, -2147483648LL},
      {-2147483648.5, -2147483648LL, -2147483648LL},
      {-2147483649.0, -2147483649LL, -2147483648LL},
      {4294967295.0, 4294967295LL, -2147483648LL},
      {9223372036854774784.0, 9223372036854774784LL, -2147483648LL},  // largest double below 2^63
      {9223372036854775808.0, kMin64, -2147483648LL},                 // 2^63
      {-9223372036854775808.0, kMin64, -2147483648LL},                // -2^63 itself, in range
      {-9223372036854777856.0, kMin64, -2147483648LL},                // next double below -2^63
      {1e300, kMin64, -2147483648LL},
      {inf, kMin64, -2147483648LL},
      {-inf, kMin64, -2147483648LL},
      {nan, kMin64, -2147483648LL},
  };
  for (const auto& c : cases) {
    // The checks below print only the results, so the trace is what names the input in a failure
    // message. The other tables in these tests use it in the same way.
    SCOPED_TRACE(scrivel::Sprintf("%v", c.d));
    EXPECT_EQ(ToInt64(c.d), c.want64);
    EXPECT_EQ(ToInt32(c.d), c.want32);
  }
}

// kFull also carries keys that the schema does not know, such as "extra", "other", "db" and
// "unknown". That this parse succeeds shows that unknown keys are ignored at several depths.
TEST(ParseConfTest, FullDocument) {
  ConfPtr c = MustParse(J(kFull));
  EXPECT_TRUE(c->IsPrimary);
  ASSERT_EQ(c->ReplicaSets.size(), 1u);
  ASSERT_EQ(c->Clusters.size(), 1u);
  // One replica set, one config server and one shard make three. The query router is not a backup
  // source and appears only in its cluster.
  ASSERT_EQ(c->Replicables.size(), 3u);

  const ReplicaSet& rs = *c->ReplicaSets[0];
  EXPECT_EQ(rs.Id, "rs0");
  EXPECT_EQ(rs.ClusterId(), "rs0");
  ASSERT_EQ(rs.Members.size(), 2u);
  EXPECT_EQ(rs.Members[0].Hostname, "hostalpha");
  EXPECT_EQ(rs.Members[0].Port, 27017);
  EXPECT_TRUE(rs.Members[0].SyncEligible);
  EXPECT_EQ(rs.Members[1].Address(), "hostbeta:27018");
  EXPECT_FALSE(rs.Members[1].SyncEligible);
  EXPECT_EQ(rs.Auth.Username, "rsuser");
  EXPECT_EQ(rs.Auth.Password, "sekret-rs");
  // No options were passed, so this is the default kDialTimeout of 60000 ms.
  EXPECT_EQ(rs.DialTimeout, std::chrono::seconds(60));
  StatePtr st = rs.State();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->RunOplog);
  ASSERT_TRUE(st->LastOplogId);
  // Seconds go into the high half and the increment into the low half: t 2 and i 3 give 2 * 2^32 +
  // 3 = 8589934595. The negative hash keeps its sign.
  EXPECT_EQ(*st->LastOplogId, (slice::OplogID{(2LL << 32) | 3, -7}));
  EXPECT_FALSE(st->CommonPoints.has_value());

  const Cluster& cl = *c->Clusters[0];
  EXPECT_EQ(cl.Id, "c1");
  EXPECT_TRUE(cl.SyncPointRequired);
  ASSERT_EQ(cl.VexnoEsses.size(), 1u);
  EXPECT_EQ(cl.VexnoEsses[0]->Host.Address(), "hostrouter:27017");
  // The router entry has no "syncEligible", and the default of true applies to it just as it does
  // to a replica-set member.
  EXPECT_TRUE(cl.VexnoEsses[0]->Host.SyncEligible);
  EXPECT_EQ(cl.VexnoEsses[0]->Auth.Username, "ruser");
  EXPECT_EQ(cl.VexnoEsses[0]->Auth.Password, "sekret-r");
  ASSERT_EQ(cl.Configs.size(), 1u);
  EXPECT_EQ(cl.Configs[0]->ClusterId(), "cfg");
  EXPECT_EQ(cl.Configs[0]->Host.Address(), "hostcfg:27019");
  EXPECT_EQ(cl.Configs[0]->Auth.Password, "sekret-c");
  // This config server has "required": 1, the value that asks for no work at all, so even the
  // oplog tail is off.
  EXPECT_FALSE(cl.Configs[0]->State()->RunOplog);
  ASSERT_EQ(cl.Shards.size(), 1u);
  const Shard& sh = *cl.Shards[0];
  EXPECT_EQ(sh.Name, "s1");
  EXPECT_EQ(sh.ClusterId(), "rs1");
  EXPECT_EQ(sh.RS->Id, "rs1");
  EXPECT_EQ(sh.RS->Members[0].Address(), "hostshard:27020");
  EXPECT_EQ(sh.RS->Auth.Username, "suser");
  // Compares the two pointers, not the contents: a shard holds no state of its own and passes on
  // the one of its replica set.
  EXPECT_EQ(sh.State(), sh.RS->State());
  EXPECT_FALSE(sh.State()->RunOplog);  // commonPoints turn the tail off
  EXPECT_TRUE(sh.State()->RunSync);
  EXPECT_TRUE(sh.State()->TestCommonPoints);

  // The same records, shared, in every list.
  EXPECT_EQ(c->Replicables[0].get(), c->ReplicaSets[0].get());
  // The list holds pointers to the base class, and the comparison converts the derived pointer to
  // that base. Equality therefore means one and the same object, not an equal copy.
  EXPECT_EQ(c->Replicables[1].get(), cl.Configs[0].get());
  EXPECT_EQ(c->Replicables[2].get(), cl.Shards[0].get());
}

TEST(ParseConfTest, EmptyDocument) {
  // These three keys are the smallest document that parses. Each one must be present even when it
  // has nothing to list, as the breach table shows.
  ConfPtr c = MustParse(J(R"({"isPrimary": false, "replicaSets": {}, "clusters": []})"));
  EXPECT_FALSE(c->IsPrimary);
  EXPECT_TRUE(c->Replicables.empty());
  EXPECT_TRUE(c->ReplicaSets.empty());
  EXPECT_TRUE(c->Clusters.empty());
  // With no sources there is nothing to match, and the empty id gets no special treatment.
  for (const char* id : {"", "rs0", "cfg"}) EXPECT_FALSE(c->Contains(id)) << id;
}

// The text puts "clusters" before "replicaSets", so the result also shows that the position of
// these two keys does not matter. Replica sets and shards may have an empty "hosts" array, whereas
// each config server here is given the one host it needs.
TEST(ParseConfTest, OrderOfSources) {
  // Replica sets in the document's own order (not sorted), then per
  // cluster its config servers, then its shards.
  ConfPtr c = MustParse(J(R"({"isPrimary": true, "clusters": [
      {"clusterId": "A", "syncPointRequired": false, "vexnoses": [
         {"hostname": "r2", "port": 1}, {"hostname": "r1", "port": 2}],
       "configs": [{"rsId": "cfgB", "hosts": [{"hostname": "c", "port": 1}], "sync": {"required": 0}},
                   {"rsId": "cfgA", "hosts": [{"hostname": "c", "port": 2}], "sync": {"required": 0}}],
       "shards": [{"rsId": "shZ", "shardName": "z", "hosts": [], "sync": {"required": 0}},
                  {"rsId": "shA", "shardName": "a", "hosts": [], "sync": {"required": 0}}]},
      {"clusterId": "B", "syncPointRequired": false, "vexnoses": [], "configs": [],
       "shards": [{"rsId": "shB", "shardName": "b", "hosts": [], "sync": {"required": 0}}]}],
    "replicaSets": {"zeta": {"hosts": [], "sync": {"required": 0}},
                    "alpha": {"hosts": [], "sync": {"required": 0}},
                    "mid": {"hosts": [], "sync": {"required": 0}}}})"));
  std::vector<std::string> ids;
  for (const auto& r : c->Replicables) ids.push_back(r->ClusterId());
  // The names are picked so that a changed order shows. Sorting would give alpha, mid, zeta and
  // reversing would give mid, alpha, zeta. Everything from cluster A comes before shB of cluster
  // B, so the grouping is by cluster first and by kind second.
  EXPECT_EQ(ids, (std::vector<std::string>{"zeta", "alpha", "mid", "cfgB", "cfgA", "shZ", "shA", "shB"}));
  std::vector<std::string> sets;
  for (const auto& rs : c->ReplicaSets) sets.push_back(rs->Id);
  EXPECT_EQ(sets, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  ASSERT_EQ(c->Clusters.size(), 2u);
  EXPECT_EQ(c->Clusters[0]->Id, "A");
  EXPECT_EQ(c->Clusters[1]->Id, "B");
  // Routers also keep the order of their array, r2 before r1, though they never enter the list of
  // sources.
  ASSERT_EQ(c->Clusters[0]->VexnoEsses.size(), 2u);
  EXPECT_EQ(c->Clusters[0]->VexnoEsses[0]->Host.Hostname, "r2");
  EXPECT_EQ(c->Clusters[0]->Shards[1]->Name, "a");
  EXPECT_TRUE(c->Clusters[1]->VexnoEsses.empty());
}

TEST(ParseConfTest, Contains) {
  ConfPtr c = MustParse(J(R"({"isPrimary": true, "replicaSets": {"rs1": {"hosts": [], "sync": {"required": 0}}},
    "clusters": [{"clusterId": "c", "syncPointRequired": false, "vexnoses": [], "configs": [
        {"rsId": "cfg", "hosts": [{"hostname": "h", "port": 1}], "sync": {"required": 0}}],
      "shards": [{"rsId": "rs1", "shardName": "dup", "hosts": [], "sync": {"required": 0}}]}]})"));
  // The id "rs1" is used by a replica set and by a shard. The parser accepts the repeated id and
  // keeps both records, so ids in this list are not guaranteed to be unique.
  ASSERT_EQ(c->Replicables.size(), 3u);
  struct Case {
    const char* id;
    bool want;
  };
  // Only ids of sources match: "c" is the id of the cluster and "dup" the name of the shard, and
  // neither counts. The others differ from "rs1" by case, by a missing last character and by a
  // trailing space, so there is no folding, prefix match or trimming.
  for (const Case& k : std::vector<Case>{{"rs1", true}, {"cfg", true}, {"c", false}, {"dup", false},
                                         {"RS1", false}, {"rs", false}, {"rs1 ", false}, {"", false}}) {
    EXPECT_EQ(c->Contains(k.id), k.want) << k.id;
  }
}

TEST(ParseConfTest, MemberFields) {
  struct Case {
    const char* member;
    int64_t port;
    bool eligible;
  };
  // A port is only converted, not checked against the range of real port numbers: -1 and 70000
  // pass through, 27017.9 loses its fraction, and 1e300 ends as the 64-bit minimum. Code that
  // needs a usable port cannot rely on the parser for that.
  const std::vector<Case> cases = {
      {R"({"hostname": "h", "port": 27017})", 27017, true},
      {R"({"hostname": "h", "port": 27017, "syncEligible": true})", 27017, true},
      {R"({"hostname": "h", "port": 27017, "syncEligible": false})", 27017, false},
      {R"({"hostname": "h", "port": 27017.9})", 27017, true},
      {R"({"hostname": "h", "port": -1})", -1, true},
      {R"({"hostname": "h", "port": 70000})", 70000, true},
      {R"({"hostname": "h", "port": 1e300})", kMin64, true},
      {R"({"hostname": "h", "port": -0.5})", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    Json rs = J(R"({"sync": {"required": 0}})");
    // The member is parsed on its own and then wrapped in an array of one, so each table row needs
    // to hold only the part that varies.
    rs["hosts"] = Json::array({J(c.member)});
    ConfPtr conf = MustParse(WithReplicaSet(rs));
    ASSERT_EQ(conf->ReplicaSets.size(), 1u);
    ASSERT_EQ(conf->ReplicaSets[0]->Members.size(), 1u);
    const Host& h = conf->ReplicaSets[0]->Members[0];
    EXPECT_EQ(h.Hostname, "h");
    EXPECT_EQ(h.Port, c.port);
    EXPECT_EQ(h.SyncEligible, c.eligible);
  }
}

// An "auth" value of the wrong type counts as no credentials and does not fail the parse. This
// leniency covers the value as a whole only: once it is an object, a missing or mistyped username
// or password is a schema breach.
TEST(ParseConfTest, CredentialsThatAreNoObjectAreEmpty) {
  for (const char* auth : {R"("user:pw")", "null", "5", "[]", "true"}) {
    SCOPED_TRACE(auth);
    Json rs = J(R"({"hosts": [], "sync": {"required": 0}})");
    rs["auth"] = J(auth);
    ConfPtr c = MustParse(WithReplicaSet(rs));
    ASSERT_EQ(c->ReplicaSets.size(), 1u);
    EXPECT_EQ(c->ReplicaSets[0]->Auth.Username, "");
    EXPECT_EQ(c->ReplicaSets[0]->Auth.Password, "");
  }
  // A replica set with no "auth" key at all gets the same empty credentials.
  ConfPtr c = MustParse(WithReplicaSet(J(R"({"hosts": [], "sync": {"required": 0}})")));
  EXPECT_EQ(c->ReplicaSets[0]->Auth.Username, "");
}

TEST(ParseConfTest, RequiredFlags) {
  struct Case {
    const char* sync;
    // The underscore keeps this flag apart from the member above, which holds the JSON text of the
    // case.
    bool oplog, sync_, fetch;
    const char* syncId;
  };
  // After truncation, 0 means tail the oplog, 1 means do nothing, 2 means tail and sync, and 3
  // means tail and fetch. Any other number here acts like 1 and is not an error. So 3.7 is a
  // fetch, -0.5 is 0, and 4294967298, which is 2^32 + 2, stays unknown instead of turning into 2.
  const std::vector<Case> cases = {
      {R"({"required": 0})", true, false, false, ""},
      {R"({"required": 1})", false, false, false, ""},
      {R"({"required": 2})", true, true, false, ""},
      {R"({"required": 2, "syncId": "ignored"})", true, true, false, ""},
      {R"({"required": 2, "syncId": 17})", true, true, false, ""},  // not read, so not examined
      {R"({"required": 3, "syncId": "abc"})", true, false, true, "abc"},
      {R"({"required": 3.7, "syncId": "abc"})", true, false, true, "abc"},
      {R"({"required": 2.9})", true, true, false, ""},
      {R"({"required": -0.5})", true, false, false, ""},
      {R"({"required": 4})", false, false, false, ""},
      {R"({"required": -1})", false, false, false, ""},
      {R"({"required": 4294967298})", false, false, false, ""},  // no 32-bit wrap to 2
      {R"({"required": 1e300})", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sync);
    Json rs = J(R"({"hosts": []})");
    rs["sync"] = J(c.sync);
    // at(0) throws if the parse failed and left the list empty, where operator[] would be
    // undefined. The temporary Conf goes away at the end of this statement, and the returned
    // shared pointer keeps the state alive for the checks.
    StatePtr s = MustParse(WithReplicaSet(rs))->ReplicaSets.at(0)->State();
    EXPECT_EQ(s->RunOplog, c.oplog);
    EXPECT_EQ(s->RunSync, c.sync_);
    EXPECT_EQ(s->RunFetch, c.fetch);
    EXPECT_EQ(s->MissingSyncId, c.syncId);
    // Without a "commonPoints" key the test flag stays off and the optional holds nothing,
    // whatever "required" says.
    EXPECT_FALSE(s->TestCommonPoints);
    EXPECT_FALSE(s->CommonPoints.has_value());
    EXPECT_EQ(s->LastOplogId, nullptr);
  }
}

TEST(ParseConfTest, CommonPoints) {
  StatePtr s = StateOf(R"({"hosts": [], "sync": {"required": 0}, "commonPoints": [
      {"ts": {"t": 2, "i": 3}, "h": 5}, {"ts": {"t": 1, "i": 9}, "h": -16384, "x": 1}]})");
  ASSERT_TRUE(s);
  // "required" is 0, which alone would start the tail. The presence of "commonPoints" overrides
  // that.
  EXPECT_FALSE(s->RunOplog);
  EXPECT_TRUE(s->TestCommonPoints);
  ASSERT_TRUE(s->CommonPoints.has_value());
  ASSERT_EQ(s->CommonPoints->size(), 2u);
  // The points keep the order of the array. The first is 2 * 2^32 + 3 = 8589934595 and the second
  // 2^32 + 9 = 4294967305, and the unknown key "x" in the second is ignored.
  EXPECT_EQ(*(*s->CommonPoints)[0], (slice::OplogID{(2LL << 32) + 3, 5}));
  EXPECT_EQ(*(*s->CommonPoints)[1], (slice::OplogID{(1LL << 32) + 9, -16384}));

  // What counts is that the key is present, not that it lists anything. An empty array still turns
  // the tail off and asks for the test, and it gives an empty vector, which differs from the
  // absent key's empty optional.
  s = StateOf(R"({"hosts": [], "sync": {"required": 0}, "commonPoints": []})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->RunOplog);
  EXPECT_TRUE(s->TestCommonPoints);
  ASSERT_TRUE(s->CommonPoints.has_value());
  EXPECT_TRUE(s->CommonPoints->empty());

  // The other flags stay as "required" set them.
  s = StateOf(R"({"hosts": [], "sync": {"required": 3, "syncId": "x"}, "commonPoints": []})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->RunOplog);
  EXPECT_TRUE(s->RunFetch);
  EXPECT_EQ(s->MissingSyncId, "x");
  s = StateOf(R"({"hosts": [], "sync": {"required": 2}, "commonPoints": []})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->RunOplog);
  EXPECT_TRUE(s->RunSync);
}

TEST(ParseConfTest, TimestampConstructions) {
  // lastOplogSliceTimestamp: (int32(t) << 32) | int32(i), each sign-extended.
  // commonPoints: (int64(t) << 32) + int64(i), wrapping.
  struct Case {
    const char* ts;
    int64_t last, common;
  };
  // As a signed 64-bit number, -2^31 has its upper 33 bits set. Combined by OR it covers whatever
  // seconds were there, which is why t 2 with i 2147483648 gives exactly this value in the first
  // form.
  const int64_t m31 = -2147483648LL;
  // The two forms agree for ordinary values and part at the edges. For t 2 and i -1 the OR gives
  // -1, while the sum gives 8589934592 - 1 = 8589934591. For t 4294967296 and i 3 the first form
  // has seconds of -2^31, while in the second the shift moves every set bit out and leaves 3.
  const std::vector<Case> cases = {
      {R"({"t": 2, "i": 3})", (2LL << 32) | 3, (2LL << 32) + 3},
      {R"({"t": 0, "i": 0})", 0, 0},
      {R"({"t": 2147483647, "i": 2147483647})", 0x7fffffff7fffffffLL, 0x7fffffff7fffffffLL},
      {R"({"t": 1372636800.7, "i": 1.9})", (1372636800LL << 32) | 1, (1372636800LL << 32) | 1},
      // An increment of 2^31 or more sets every high bit of the first form.
      {R"({"t": 2, "i": 2147483648})", m31, (2LL << 32) + 2147483648LL},
      {R"({"t": 2, "i": 4294967296})", m31, 3LL << 32},
      {R"({"t": 2, "i": -1})", -1, (2LL << 32) - 1},
      // Seconds of 2^31 or more convert to -2^31.
      {R"({"t": 2147483648, "i": 3})", kMin64 | 3, kMin64 + 3},
      {R"({"t": 4294967296, "i": 3})", kMin64 | 3, 3},
      {R"({"t": -1, "i": 5})", static_cast<int64_t>(0xffffffff00000005ULL), static_cast<int64_t>(0xffffffff00000005ULL)},
      {R"({"t": 1e20, "i": 7})", kMin64 | 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    // The hash is needed although its value is not checked: without it the timestamp would be
    // ignored and LastOplogId would be null.
    Json rs = J(R"({"hosts": [], "sync": {"required": 0}, "lastOplogHash": 1})");
    rs["lastOplogSliceTimestamp"] = J(c.ts);
    // The same timestamp goes in under both keys, so one parse gives both forms. It also shows
    // that common points do not suppress the last oplog id.
    rs["commonPoints"] = Json::array({Json::object({{"ts", J(c.ts)}, {"h", 1}})});
    StatePtr s = MustParse(WithReplicaSet(rs))->ReplicaSets.at(0)->State();
    ASSERT_TRUE(s->LastOplogId);
    EXPECT_EQ(s->LastOplogId->TS, c.last);
    ASSERT_EQ(s->CommonPoints->size(), 1u);
    EXPECT_EQ((*s->CommonPoints)[0]->TS, c.common);
  }
}

// A lone key is not an error: it leaves the position null, and its value is not even type-checked.
// With both keys present the same bad values are breaches, which the breach table covers because
// kFull has both.
TEST(ParseConfTest, LastOplogIdNeedsBothKeys) {
  struct Case {
    const char* keys;
    std::optional<slice::OplogID> want;
  };
  const std::vector<Case> cases = {
      {R"("lastOplogSliceTimestamp": {"t": 2, "i": 3}, "lastOplogHash": -7)", slice::OplogID{(2LL << 32) | 3, -7}},
      {R"("lastOplogSliceTimestamp": {"t": 2, "i": 3})", std::nullopt},
      {R"("lastOplogHash": -7)", std::nullopt},
      // Alone, the present value is not examined.
      {R"("lastOplogSliceTimestamp": "2:3")", std::nullopt},
      {R"("lastOplogSliceTimestamp": null)", std::nullopt},
      {R"("lastOplogHash": "x")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Each case is spliced in as raw member text, so one row can supply either key or both.
    StatePtr s = StateOf(std::string(R"({"hosts": [], "sync": {"required": 0}, )") + c.keys + "}");
    ASSERT_TRUE(s);
    if (c.want) {
      ASSERT_TRUE(s->LastOplogId);
      EXPECT_EQ(*s->LastOplogId, *c.want);
    } else {
      EXPECT_EQ(s->LastOplogId, nullptr);
    }
  }
}

// An integer literal that fits 64 bits is read exactly; any other number
// (a fraction, an exponent, a literal out of range) keeps the double rule.
TEST(ParseConfTest, HashesAreReadExactly) {
  struct Case {
    // Held as text so that the literal reaches the parser exactly as spelled. As a C++ number,
    // 9007199254740993 and 9007199254740993.0 could not be told apart by their JSON type.
    const char* h;
    int64_t want;
  };
  // Near 2^62 doubles lie 1024 apart, so 4611686018427404287 read as a double would come back one
  // higher. 9007199254740995 would likewise become 9007199254740996. An unsigned literal above
  // 2^63 - 1 gives the minimum and is not reinterpreted as signed, or 18446744073709551615 would
  // come out as -1.
  const std::vector<Case> cases = {
      {"9007199254740993", 9007199254740993LL},  // 2^53 + 1
      {"9007199254740995", 9007199254740995LL},
      {"-9007199254740993", -9007199254740993LL},
      {"9223372036854775807", 9223372036854775807LL},  // 2^63 - 1
      {"4611686018427404287", 4611686018427404287LL},  // 2^62 + 2^14 - 1: a double crosses 2^14
      {"-9223372036854775807", -9223372036854775807LL},
      {"-9223372036854775808", kMin64},
      {"9223372036854775808", kMin64},  // 2^63: beyond 64 bits, as a double
      {"18446744073709551615", kMin64},
      {"100000000000000000000000000000", kMin64},
      {"9007199254740993.0", 9007199254740992LL},  // not an integer literal: rounds to 2^53
      {"9.007199254740993e15", 9007199254740992LL},
      {"1e19", kMin64},
      {"-7.9", -7},
      {"0.5", 0},
      {"-0", 0},
      {"-16384", -16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h);
    // The literal is placed both as the last hash and as the hash of a common point, so the two
    // readers are held to the same rule.
    StatePtr s = StateOf(std::string(R"({"hosts": [], "sync": {"required": 0},
        "lastOplogSliceTimestamp": {"t": 1, "i": 1}, "lastOplogHash": )") + c.h +
                         R"(, "commonPoints": [{"ts": {"t": 1, "i": 1}, "h": )" + c.h + "}]}");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->LastOplogId);
    EXPECT_EQ(s->LastOplogId->Hash, c.want);
    EXPECT_EQ((*s->CommonPoints)[0]->Hash, c.want);
  }
}

// Hashes written by the server as integer literals come back as themselves,
// over the whole 64-bit range.
TEST(ParseConfTest, RandomFullRangeHashesRoundTrip) {
  // The seed differs on each run, so a failure cannot be repeated by running the test again. The
  // trace in the loop records the hash, which is enough to write a fixed case from it.
  std::mt19937_64 rng(std::random_device{}());
  for (int n = 0; n < 2000; ++n) {
    // The generator yields unsigned 64-bit values, and the cast maps the upper half to negative
    // numbers, so both signs are drawn.
    const auto h = static_cast<int64_t>(rng());
    SCOPED_TRACE(h);
    Json doc = J(R"({"hosts": [], "sync": {"required": 0}, "lastOplogSliceTimestamp": {"t": 1, "i": 1}})");
    doc["lastOplogHash"] = h;
    // In these nested braces the library reads a list whose elements are all pairs starting with a
    // string as an object. That makes the array's single element an object with "ts" and "h".
    doc["commonPoints"] = Json::array({{{"ts", {{"t", 1}, {"i", 1}}}, {"h", h}}});
    // The document goes out as text and is parsed again, so the hash takes the path of a received
    // document. In particular, a non-negative literal comes back from the parser as an unsigned
    // number, not as the signed one stored above.
    StatePtr s = StateOf(doc.dump());
    ASSERT_TRUE(s);
    // ASSERT stops at the first mismatch, so a broken conversion does not report thousands of
    // failures.
    ASSERT_EQ(s->LastOplogId->Hash, h);
    ASSERT_EQ((*s->CommonPoints)[0]->Hash, h);
  }
}

TEST(ParseConfTest, ConfigServers) {
  ConfPtr c = MustParse(J(R"({"isPrimary": true, "replicaSets": {}, "clusters": [{"clusterId": "c",
      "syncPointRequired": false, "vexnoses": [], "shards": [],
      "configs": [{"rsId": "cfg", "sync": {"required": 0},
                   "hosts": [{"hostname": "first", "port": 1, "syncEligible": false}, {"hostname": "second", "port": 2}]}]}]})"));
  ASSERT_EQ(c->Clusters.at(0)->Configs.size(), 1u);
  const Config& cfg = *c->Clusters[0]->Configs[0];
  EXPECT_EQ(cfg.ClusterId(), "cfg");
  // A config server keeps one host, and it is simply the first. That host is marked as not
  // eligible for sync and the second one is eligible, yet the choice does not move on.
  EXPECT_EQ(cfg.Host.Hostname, "first");
  EXPECT_EQ(cfg.Host.Port, 1);
  EXPECT_FALSE(cfg.Host.SyncEligible);
  EXPECT_TRUE(cfg.State()->RunOplog);
  EXPECT_EQ(cfg.Auth.Username, "");
}

TEST(ParseConfTest, DialTimeoutOption) {
  ParseOptions opts;
  // Any value other than the 60-second default would do; it shows that the option reaches the
  // record and not the default.
  opts.dialTimeout = std::chrono::milliseconds(250);
  auto c = ParseConf(J(kFull), opts);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->ReplicaSets[0]->DialTimeout, opts.dialTimeout);
  EXPECT_EQ((*c)->Clusters[0]->Configs[0]->DialTimeout, opts.dialTimeout);
  // A shard has no time-out field of its own, so the option has to arrive at the replica set
  // inside it, which does the dialing.
  EXPECT_EQ((*c)->Clusters[0]->Shards[0]->RS->DialTimeout, opts.dialTimeout);
  EXPECT_EQ((*c)->Clusters[0]->VexnoEsses[0]->DialTimeout, opts.dialTimeout);
}

// One schema breach: `pointer` is erased (no value) or set to `value`;
// the error must name `path` and read "is <found>; it must be <want>".
struct Breach {
  // Written as a JSON Pointer, with array positions as plain segments. The path below is the
  // dotted form used in the error, such as "clusters[0].shards[0].rsId" for
  // "/clusters/0/shards/0/rsId".
  const char* pointer;
  // JSON text that is parsed before use. "null" therefore sets the key to a JSON null, which the
  // parser must report as null, while an empty optional removes the key, which it must report as
  // missing.
  std::optional<const char*> value;  // none: erase
  const char* path;
  const char* found;
  const char* want;
};

std::string Describe(const Breach& b) {
  return std::string(b.pointer) + (b.value ? std::string(" = ") + *b.value : " erased");
}

// An ASSERT that fails here leaves only this helper, so the caller's loop still goes on to the
// remaining cases.
void ExpectBreach(const Json& doc, const Breach& b) {
  auto c = ParseConf(doc);
  ASSERT_FALSE(c.has_value()) << "parsed " << doc.dump();
  const scrivel::Error& err = c.error();
  EXPECT_TRUE(err.IsStack());
  EXPECT_EQ(err.Message(), scrivel::Sprintf("Bad configuration document: `%v` is %v; it must be %v.", b.path,
                                            b.found, b.want));
  // The damaged documents still hold passwords, and Text() is checked apart from Message() so that
  // neither the message nor anything added around it can quote them.
  EXPECT_THAT(err.Text(), Not(HasSubstr("sekret")));
}

TEST(ParseConfTest, SchemaBreaches) {
  // Each row expects the innermost offending key to be named, with its array index: in the row
  // with two common points only the second is bad, so the path says [1]. The row with "required":
  // 3.5 shows that truncation to 3 happens before the need for "syncId" is decided.
  const std::vector<Breach> cases = {
      // Required keys, top level.
      {"/isPrimary", std::nullopt, "isPrimary", "missing", "a boolean"},
      {"/replicaSets", std::nullopt, "replicaSets", "missing", "an object"},
      {"/clusters", std::nullopt, "clusters", "missing", "an array"},
      {"/isPrimary", "\"true\"", "isPrimary", "a text", "a boolean"},
      {"/isPrimary", "null", "isPrimary", "null", "a boolean"},
      {"/isPrimary", "1", "isPrimary", "a number", "a boolean"},
      {"/replicaSets", "[]", "replicaSets", "an array", "an object"},
      {"/replicaSets", "null", "replicaSets", "null", "an object"},
      {"/clusters", "{}", "clusters", "an object", "an array"},
      // Replica-set documents and their members.
      {"/replicaSets/rs0", "\"x\"", "replicaSets.rs0", "a text", "an object"},
      {"/replicaSets/rs0/hosts", std::nullopt, "replicaSets.rs0.hosts", "missing", "an array"},
      {"/replicaSets/rs0/hosts", "{}", "replicaSets.rs0.hosts", "an object", "an array"},
      {"/replicaSets/rs0/hosts/1", "\"db:1\"", "replicaSets.rs0.hosts[1]", "a text", "an object"},
      {"/replicaSets/rs0/hosts/1", "null", "replicaSets.rs0.hosts[1]", "null", "an object"},
      {"/replicaSets/rs0/hosts/0/hostname", std::nullopt, "replicaSets.rs0.hosts[0].hostname", "missing", "a text"},
      {"/replicaSets/rs0/hosts/0/hostname", "5", "replicaSets.rs0.hosts[0].hostname", "a number", "a text"},
      {"/replicaSets/rs0/hosts/0/port", std::nullopt, "replicaSets.rs0.hosts[0].port", "missing", "a number"},
      {"/replicaSets/rs0/hosts/0/port", "\"27017\"", "replicaSets.rs0.hosts[0].port", "a text", "a number"},
      {"/replicaSets/rs0/hosts/0/port", "null", "replicaSets.rs0.hosts[0].port", "null", "a number"},
      {"/replicaSets/rs0/hosts/1/syncEligible", "null", "replicaSets.rs0.hosts[1].syncEligible", "null", "a boolean"},
      {"/replicaSets/rs0/hosts/1/syncEligible", "\"false\"", "replicaSets.rs0.hosts[1].syncEligible", "a text",
       "a boolean"},
      {"/replicaSets/rs0/hosts/1/syncEligible", "0", "replicaSets.rs0.hosts[1].syncEligible", "a number",
       "a boolean"},
      {"/replicaSets/rs0/auth/username", std::nullopt, "replicaSets.rs0.auth.username", "missing", "a text"},
      {"/replicaSets/rs0/auth/password", std::nullopt, "replicaSets.rs0.auth.password", "missing", "a text"},
      {"/replicaSets/rs0/auth/password", "12345", "replicaSets.rs0.auth.password", "a number", "a text"},
      {"/replicaSets/rs0/auth/username", "null", "replicaSets.rs0.auth.username", "null", "a text"},
      // State keys.
      {"/replicaSets/rs0/sync", std::nullopt, "replicaSets.rs0.sync", "missing", "an object"},
      {"/replicaSets/rs0/sync", "0", "replicaSets.rs0.sync", "a number", "an object"},
      {"/replicaSets/rs0/sync/required", std::nullopt, "replicaSets.rs0.sync.required", "missing", "a number"},
      {"/replicaSets/rs0/sync/required", "\"0\"", "replicaSets.rs0.sync.required", "a text", "a number"},
      {"/replicaSets/rs0/sync/required", "true", "replicaSets.rs0.sync.required", "a boolean", "a number"},
      {"/replicaSets/rs0/sync", R"({"required": 3})", "replicaSets.rs0.sync.syncId", "missing", "a text"},
      {"/replicaSets/rs0/sync", R"({"required": 3, "syncId": null})", "replicaSets.rs0.sync.syncId", "null",
       "a text"},
      {"/replicaSets/rs0/sync", R"({"required": 3.5, "syncId": 7})", "replicaSets.rs0.sync.syncId", "a number",
       "a text"},
      {"/replicaSets/rs0/commonPoints", "null", "replicaSets.rs0.commonPoints", "null", "an array"},
      {"/replicaSets/rs0/commonPoints", "{}", "replicaSets.rs0.commonPoints", "an object", "an array"},
      {"/replicaSets/rs0/commonPoints", "[5]", "replicaSets.rs0.commonPoints[0]", "a number", "an object"},
      {"/replicaSets/rs0/commonPoints", R"([{"h": 1}])", "replicaSets.rs0.commonPoints[0].ts", "missing",
       "an object"},
      {"/replicaSets/rs0/commonPoints", R"([{"ts": "1:2", "h": 1}])", "replicaSets.rs0.commonPoints[0].ts",
       "a text", "an object"},
      {"/replicaSets/rs0/commonPoints", R"([{"ts": {"t": 1, "i": 2}, "h": 1}, {"ts": {"i": 2}, "h": 1}])",
       "replicaSets.rs0.commonPoints[1].ts.t", "missing", "a number"},
      {"/replicaSets/rs0/commonPoints", R"([{"ts": {"t": 1, "i": "2"}, "h": 1}])",
       "replicaSets.rs0.commonPoints[0].ts.i", "a text", "a number"},
      {"/replicaSets/rs0/commonPoints", R"([{"ts": {"t": 1, "i": 2}}])", "replicaSets.rs0.commonPoints[0].h",
       "missing", "a number"},
      {"/replicaSets/rs0/commonPoints", R"([{"ts": {"t": 1, "i": 2}, "h": null}])",
       "replicaSets.rs0.commonPoints[0].h", "null", "a number"},
      {"/replicaSets/rs0/lastOplogSliceTimestamp", "\"2:3\"", "replicaSets.rs0.lastOplogSliceTimestamp", "a text",
       "an object"},
      {"/replicaSets/rs0/lastOplogSliceTimestamp", "null", "replicaSets.rs0.lastOplogSliceTimestamp", "null",
       "an object"},
      {"/replicaSets/rs0/lastOplogSliceTimestamp/t", std::nullopt, "replicaSets.rs0.lastOplogSliceTimestamp.t",
       "missing", "a number"},
      {"/replicaSets/rs0/lastOplogSliceTimestamp/i", "[]", "replicaSets.rs0.lastOplogSliceTimestamp.i", "an array",
       "a number"},
      {"/replicaSets/rs0/lastOplogHash", "\"-7\"", "replicaSets.rs0.lastOplogHash", "a text", "a number"},
      {"/replicaSets/rs0/lastOplogHash", "null", "replicaSets.rs0.lastOplogHash", "null", "a number"},
      // Clusters.
      {"/clusters/0", "[]", "clusters[0]", "an array", "an object"},
      {"/clusters/0/clusterId", std::nullopt, "clusters[0].clusterId", "missing", "a text"},
      {"/clusters/0/clusterId", "1", "clusters[0].clusterId", "a number", "a text"},
      {"/clusters/0/syncPointRequired", std::nullopt, "clusters[0].syncPointRequired", "missing", "a boolean"},
      {"/clusters/0/syncPointRequired", "\"true\"", "clusters[0].syncPointRequired", "a text", "a boolean"},
      {"/clusters/0/vexnoses", std::nullopt, "clusters[0].vexnoses", "missing", "an array"},
      {"/clusters/0/vexnoses", "null", "clusters[0].vexnoses", "null", "an array"},
      {"/clusters/0/configs", std::nullopt, "clusters[0].configs", "missing", "an array"},
      {"/clusters/0/configs", "{}", "clusters[0].configs", "an object", "an array"},
      {"/clusters/0/shards", std::nullopt, "clusters[0].shards", "missing", "an array"},
      {"/clusters/0/shards", "\"s\"", "clusters[0].shards", "a text", "an array"},
      // Routers.
      {"/clusters/0/vexnoses/0", "\"r:1\"", "clusters[0].vexnoses[0]", "a text", "an object"},
      {"/clusters/0/vexnoses/0/hostname", std::nullopt, "clusters[0].vexnoses[0].hostname", "missing", "a text"},
      {"/clusters/0/vexnoses/0/port", "false", "clusters[0].vexnoses[0].port", "a boolean", "a number"},
      {"/clusters/0/vexnoses/0/syncEligible", "null", "clusters[0].vexnoses[0].syncEligible", "null", "a boolean"},
      {"/clusters/0/vexnoses/0/auth/password", std::nullopt, "clusters[0].vexnoses[0].auth.password", "missing",
       "a text"},
      // Config servers.
      {"/clusters/0/configs/0", "null", "clusters[0].configs[0]", "null", "an object"},
      {"/clusters/0/configs/0/rsId", std::nullopt, "clusters[0].configs[0].rsId", "missing", "a text"},
      {"/clusters/0/configs/0/rsId", "7", "clusters[0].configs[0].rsId", "a number", "a text"},
      {"/clusters/0/configs/0/hosts", std::nullopt, "clusters[0].configs[0].hosts", "missing", "an array"},
      {"/clusters/0/configs/0/hosts/1", R"({"hostname": "second"})", "clusters[0].configs[0].hosts[1].port",
       "missing", "a number"},
      {"/clusters/0/configs/0/sync", std::nullopt, "clusters[0].configs[0].sync", "missing", "an object"},
      {"/clusters/0/configs/0/auth/username", "[]", "clusters[0].configs[0].auth.username", "an array", "a text"},
      // Shards.
      {"/clusters/0/shards/0", "5", "clusters[0].shards[0]", "a number", "an object"},
      {"/clusters/0/shards/0/rsId", std::nullopt, "clusters[0].shards[0].rsId", "missing", "a text"},
      {"/clusters/0/shards/0/rsId", "null", "clusters[0].shards[0].rsId", "null", "a text"},
      {"/clusters/0/shards/0/shardName", std::nullopt, "clusters[0].shards[0].shardName", "missing", "a text"},
      {"/clusters/0/shards/0/shardName", "1", "clusters[0].shards[0].shardName", "a number", "a text"},
      {"/clusters/0/shards/0/hosts", std::nullopt, "clusters[0].shards[0].hosts", "missing", "an array"},
      {"/clusters/0/shards/0/hosts/0/port", std::nullopt, "clusters[0].shards[0].hosts[0].port", "missing",
       "a number"},
      {"/clusters/0/shards/0/sync/required", std::nullopt, "clusters[0].shards[0].sync.required", "missing",
       "a number"},
      {"/clusters/0/shards/0/commonPoints/0/h", "\"5\"", "clusters[0].shards[0].commonPoints[0].h", "a text",
       "a number"},
      {"/clusters/0/shards/0/auth/password", "null", "clusters[0].shards[0].auth.password", "null", "a text"},
  };
  for (const auto& b : cases) {
    SCOPED_TRACE(Describe(b));
    // Parsed afresh for each case, since the change below is made in place and would otherwise
    // carry over into the next one.
    Json doc = J(kFull);
    // The full document has a config server with one host; give it a
    // second one where a case needs it.
    doc["clusters"][0]["configs"][0]["hosts"].push_back(J(R"({"hostname": "second", "port": 2})"));
    Json::json_pointer ptr(b.pointer);
    // Guards against a mistyped pointer in the table. The last segment may be absent, because some
    // cases add a key such as "commonPoints" that kFull's replica set does not have.
    ASSERT_TRUE(doc.contains(ptr.parent_pointer())) << "bad case";
    if (b.value) {
      // Writing through the pointer creates an absent key and replaces a present one.
      doc[ptr] = J(*b.value);
    } else {
      // Erasing a key that is not there would leave a valid document, so the case would fail for a
      // misleading reason.
      ASSERT_TRUE(doc.contains(ptr)) << "bad case";
      // Erasing by name works on objects only, so a case without a value must point at an object
      // member, not at an array element.
      doc[ptr.parent_pointer()].erase(ptr.back());
    }
    ExpectBreach(doc, b);
  }
}

TEST(ParseConfTest, ConfigServerWithoutHosts) {
  Json doc = J(kFull);
  // The same empty array is accepted for a replica set or a shard. A config server takes its
  // single host from the first element, so there must be one. The message has its own wording,
  // which is why this case is not in the table.
  doc["clusters"][0]["configs"][0]["hosts"] = Json::array();
  auto c = ParseConf(doc);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().IsStack());
  EXPECT_EQ(c.error().Message(),
            "Bad configuration document: `clusters[0].configs[0].hosts` is empty; it must hold at least one member "
            "document.");
}

TEST(ParseConfTest, DocumentThatIsNoObject) {
  // Fails like a document without isPrimary.
  for (const char* text : {"null", "[]", "5", "\"conf\"", "true", R"([{"isPrimary": true}])"}) {
    SCOPED_TRACE(text);
    auto c = ParseConf(J(text));
    ASSERT_FALSE(c.has_value());
    // The error names the first required key and not the wrong top-level type. The array that
    // contains an object with "isPrimary" fails too, so the parser does not look inside it.
    EXPECT_EQ(c.error().Message(), "Bad configuration document: `isPrimary` is missing; it must be a boolean.");
  }
}

std::string Ptr(const char* type, const void* p) {
  char buf[64];
  // The %jx conversion takes a uintmax_t, hence the two casts. %p is avoided because its output
  // differs between platforms. The longest type name used here, "*conf.ReplicaSet", needs 38
  // characters with a full 64-bit address, and a much longer one would be cut off at the buffer
  // size.
  std::snprintf(buf, sizeof buf, "(%s)(0x%jx)", type, static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(RenderingTest, ConfShowsReferencesOnly) {
  ConfPtr c = MustParse(J(kFull));
  // Addresses change from run to run, so the expected text is built from the very records being
  // printed. In the mixed list each element shows its concrete type, although the list itself is
  // typed by the interface.
  const std::string want =
      "&conf.Conf{IsPrimary:true, Replicables:[]conf.Replicable{" + Ptr("*conf.ReplicaSet", c->Replicables[0].get()) +
      ", " + Ptr("*conf.Config", c->Replicables[1].get()) + ", " + Ptr("*conf.Shard", c->Replicables[2].get()) +
      "}, ReplicaSets:[]*conf.ReplicaSet{" + Ptr("*conf.ReplicaSet", c->ReplicaSets[0].get()) +
      "}, Clusters:[]*conf.Cluster{" + Ptr("*conf.Cluster", c->Clusters[0].get()) + "}}";
  EXPECT_EQ(scrivel::Sprintf("Conf call: %#v", c), "Conf call: " + want);
  EXPECT_EQ(scrivel::Sprintf("%T", c), "*conf.Conf");

  ConfPtr empty = MustParse(J(R"({"isPrimary": false, "replicaSets": {}, "clusters": []})"));
  // Empty lists print as empty braces, not as nil.
  EXPECT_EQ(scrivel::Sprintf("%#v", empty),
            "&conf.Conf{IsPrimary:false, Replicables:[]conf.Replicable{}, ReplicaSets:[]*conf.ReplicaSet{}, "
            "Clusters:[]*conf.Cluster{}}");
  for (const std::string& text : {scrivel::Sprintf("%v", c), scrivel::Sprintf("%#v", c)}) {
    // "host" is part of every host name in kFull, "user" of every user name and "sekret" of every
    // password, so three substrings cover them all. The rest are ids of sources. A new entry in
    // kFull must follow the same naming to be covered.
    for (const char* secret : {"host", "user", "sekret", "rs0", "rs1", "cfg"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

TEST(RenderingTest, StateIsFieldNamed) {
  StatePtr s = StateOf(R"({"hosts": [], "sync": {"required": 3, "syncId": "abc"},
      "lastOplogSliceTimestamp": {"t": 2, "i": 3}, "lastOplogHash": -7})");
  ASSERT_TRUE(s);
  // The last position is written out by value, with t 2 and i 3 combined into 8589934595. The
  // absent list of common points prints as nil, which keeps it apart from a list that is present
  // but empty.
  EXPECT_EQ(scrivel::Sprintf("State: %#v", s),
            "State: &conf.State{RunOplog:true, RunSync:false, RunFetch:true, TestCommonPoints:false, "
            "LastOplogId:&slice.OplogID{TS:8589934595, Hash:-7}, MissingSyncId:\"abc\", "
            "CommonPoints:[]*slice.OplogID(nil)}");
  s = StateOf(R"({"hosts": [], "sync": {"required": 1}, "commonPoints": [{"ts": {"t": 1, "i": 2}, "h": 3}]})");
  ASSERT_TRUE(s);
  // The reverse case: no last position gives a typed nil, and the common point is expanded inside
  // its list, with 2^32 + 2 = 4294967298.
  EXPECT_EQ(scrivel::Sprintf("%#v", s),
            "&conf.State{RunOplog:false, RunSync:false, RunFetch:false, TestCommonPoints:true, "
            "LastOplogId:(*slice.OplogID)(nil), MissingSyncId:\"\", "
            "CommonPoints:[]*slice.OplogID{&slice.OplogID{TS:4294967298, Hash:3}}}");
  // This form gives values in field order without names. The two spaces after <nil> surround the
  // empty MissingSyncId, and the timestamp is split back into seconds and increment, 1:2.
  EXPECT_EQ(scrivel::Sprintf("%v", s), "&{false false false true <nil>  [{ts: 1:2 h: 3}]}");
}

TEST(RenderingTest, NoRecordShowsAPassword) {
  ConfPtr c = MustParse(J(kFull));
  const Cluster& cl = *c->Clusters[0];
  // Each record is printed in both forms, and the bare credentials too, since those could be
  // logged without the record that holds them.
  const std::vector<std::string> texts = {
      scrivel::Sprintf("%v %#v", c->ReplicaSets[0], c->ReplicaSets[0]),
      scrivel::Sprintf("%v %#v", cl.Configs[0], cl.Configs[0]),
      scrivel::Sprintf("%v %#v", cl.Shards[0], cl.Shards[0]),
      scrivel::Sprintf("%v %#v", cl.Shards[0]->RS, cl.Shards[0]->RS),
      scrivel::Sprintf("%v %#v", cl.VexnoEsses[0], cl.VexnoEsses[0]),
      scrivel::Sprintf("%v %#v", c->Clusters[0], c->Clusters[0]),
      scrivel::Sprintf("%v %#v", c->ReplicaSets[0]->Auth, c->ReplicaSets[0]->Auth),
  };
  for (const auto& t : texts) EXPECT_THAT(t, Not(HasSubstr("sekret")));
  // The user name stays readable and the eight-character password becomes six stars, so the mask
  // does not show its length.
  EXPECT_EQ(scrivel::Sprintf("%#v", cl.VexnoEsses[0]),
            "&conf.VexnoS{Host:conf.Host{Hostname:\"hostrouter\", Port:27017, SyncEligible:true}, "
            "Auth:conf.Auth{Username:\"ruser\", Password:\"******\"}}");
  // An empty password is shown as empty and not masked, so a reader can tell that no credentials
  // were given.
  EXPECT_EQ(scrivel::Sprintf("%#v", Auth{}), "conf.Auth{Username:\"\", Password:\"\"}");
  // The shard shows its replica set as a reference only, under the name ReplicaSet and not RS, so
  // the hosts and credentials inside do not appear in this form.
  EXPECT_EQ(scrivel::Sprintf("%#v", cl.Shards[0]),
            "&conf.Shard{Name:\"s1\", ReplicaSet:" + Ptr("*conf.ReplicaSet", cl.Shards[0]->RS.get()) + "}");
}

}  // namespace
}  // namespace conf
