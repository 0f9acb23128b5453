// The test backup server: slice checks, protocol state, and the program.
#include "tests/support/backup_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <snappy.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <thread>

#include "components/mothership/mothership.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

vexno::Document Entry(uint32_t t, uint32_t i, int64_t h) {
  vexno::DocumentBuilder b;
  b.AppendTimestamp("ts", vexno::Timestamp::From(t, i));
  b.AppendInt64("h", h);
  return b.Build();
}

// Joins the documents back to back and compresses them as one block, so the uncompressed size is
// the sum of the document sizes. An empty vector still yields a valid block of zero bytes, which
// the empty-slice case relies on.
std::string Compress(const std::vector<vexno::Document>& docs) {
  std::string raw, out;
  for (const auto& d : docs) raw.append(reinterpret_cast<const char*>(d.data()), d.size());
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

class BackupServerTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their options here because the server takes them at construction, before
  // SetUp starts it.
  explicit BackupServerTest(BackupServer::Options options = {}) : server(options) {}
  void SetUp() override {
    // Start returns an error text, empty on success. It runs before the client is built, since the
    // client takes the server's address.
    ASSERT_EQ(server.Start(), "");
    client = *mothership::Mothership::NewMothership("key", server.Address(), "false",
                                                    {.Client = &http, .RetryPause = 1ms});
  }
  // PUTs `body` to the oplog upload path with the given URL values.
  std::string Put(const std::string& values, const std::string& body, const std::string& encoding = "snappy") {
    // The values are replica set, start position, last position, last hash, document count and
    // uncompressed size, joined by slashes. The "key" in the path is the API key the client was
    // created with.
    std::string url = "http://" + server.Address() + "/backup/oplog/v2/slice/key/" + values + "?encoding=" + encoding +
                      "&" + mothership::params();
    auto r = client->doPushRequest(url, body);
    // Returns the error text when the push fails, so a test can search one string for the
    // rejection however it comes back.
    return r ? r->Body : r.error().Text();
  }

  // Members are destroyed in reverse order: the client goes first, then the HttpClient it points
  // to, then the server.
  BackupServer server;
  mothership::HttpClient http;
  std::shared_ptr<mothership::Mothership> client;
};

class AckThenCheckTest : public BackupServerTest {
 protected:
  // AckOptions has to be static: it is called to build the base class's argument, before any part
  // of the object exists.
  AckThenCheckTest() : BackupServerTest(AckOptions()) {}
  static BackupServer::Options AckOptions() {
    BackupServer::Options o;
    o.AckThenCheck = true;
    return o;
  }
  // Values and body of a one-entry slice ending at t:i with hash h.
  static std::pair<std::string, std::string> Slice(uint32_t t, uint32_t i, int64_t h, int claimed = 1) {
    // Only the document count can be made wrong; the size stays true. Slice(10, 2, 2, 3) gives
    // "rs/1:1/10:2/2/3/<size>" over a body with one document, so a rejection can only come from
    // the count.
    auto doc = Entry(t, i, h);
    return {"rs/1:1/" + std::to_string(t) + ":" + std::to_string(i) + "/" + std::to_string(h) + "/" +
                std::to_string(claimed) + "/" + std::to_string(doc.size()),
            Compress({doc})};
  }
};

TEST_F(BackupServerTest, ChecksEverySliceAgainstItsUrl) {
  auto docs = std::vector<vexno::Document>{Entry(10, 1, 5), Entry(10, 2, -6)};
  std::string body = Compress(docs);
  size_t size = docs[0].size() + docs[1].size();
  std::string sz = std::to_string(size);
  // The first row is correct and the rejected rows each spoil one thing: count, size, last
  // increment, sign of the hash, body, encoding, or a missing value. The last row is a slice
  // without documents, which is accepted.
  struct Case {
    std::string values, body, encoding;
    std::string reason;  // "" when accepted
  } cases[] = {
      {"rs/10:0/10:2/-6/2/" + sz, body, "snappy", ""},
      {"rs/10:0/10:2/-6/3/" + sz, body, "snappy", "numDocs 3 but 2 documents"},
      {"rs/10:0/10:2/-6/2/1", body, "snappy", "unzippedSize 1 but " + sz + " bytes"},
      {"rs/10:0/10:1/-6/2/" + sz, body, "snappy", "last position in the URL is not that of the last entry"},
      {"rs/10:0/10:2/6/2/" + sz, body, "snappy", "last position in the URL is not that of the last entry"},
      {"rs/10:0/10:2/-6/2/" + sz, "not snappy at all", "snappy", "not a Snappy block"},
      {"rs/10:0/10:2/-6/2/" + sz, body, "gzip", "unknown encoding gzip"},
      {"rs/10:0/10:2/-6/2", body, "snappy", "wrong number of path values"},
      {"rs/10:0/10:0/0/0/0", Compress({}), "snappy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values + " " + c.reason);
    // Drops the previous row's record, so that exactly one slice is expected below.
    server.ClearRecords();
    std::string reply = Put(c.values, c.body, c.encoding);
    auto slices = server.Slices();
    ASSERT_EQ(slices.size(), 1u) << reply;
    EXPECT_EQ(slices[0].Rejected, !c.reason.empty());
    EXPECT_EQ(slices[0].RejectReason, c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(reply, R"({"status":"OK"})");
    } else {
      EXPECT_NE(reply.find("\"ERROR\""), std::string::npos) << reply;
    }
  }
  auto last = server.LastOplog("rs");
  ASSERT_TRUE(last.has_value());  // the empty slice at 10:0 came last
  // A slice without documents still sets the last position, which can then only come from its URL.
  EXPECT_EQ(last->I, 0u);
}

TEST_F(BackupServerTest, HandsTheLastPositionBack) {
  // Starts at 1:1 with hash 0, so the 20:7 and -99 expected below can only come from the uploaded
  // slice.
  server.SetConf("key", BackupServer::ReplicaSetConf("rs", {"127.0.0.1:27017"}, 0, Position{1, 1, 0}));
  auto docs = std::vector<vexno::Document>{Entry(20, 7, -99)};
  Put("rs/1:1/20:7/-99/1/" + std::to_string(docs[0].size()), Compress(docs));
  auto doc = client->GetConfJson();
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const auto& rs = (*doc)["replicaSets"]["rs"];
  EXPECT_EQ(rs["lastOplogSliceTimestamp"]["t"], 20);
  EXPECT_EQ(rs["lastOplogSliceTimestamp"]["i"], 7);
  EXPECT_EQ(rs["lastOplogHash"], -99);
  EXPECT_EQ(rs["hosts"][0]["port"], 27017);
  auto conf = client->GetConf();
  ASSERT_TRUE(conf.has_value()) << conf.error().Text();
  // The client packs a position into one integer, seconds in the high 32 bits and increment in the
  // low: 20:7 becomes 85899345927.
  EXPECT_EQ((*conf)->Replicables[0]->State()->LastOplogId->TS, (int64_t(20) << 32) | 7);
}

TEST_F(BackupServerTest, SyncsFetchesAndLogs) {
  // The packed value is 12884901892, which the server records as "3:4".
  auto id = client->PostSync("rs", slice::OplogID{(int64_t(3) << 32) | 4, 0},
                             {{"namespaces", mothership::BodyArray{}}});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto syncs = server.Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].SyncId, id->Hex());
  EXPECT_EQ(syncs[0].Start, "3:4");
  // Compares parsed JSON, so whitespace in the body doesn't matter here; the sync model test
  // compares the raw body.
  EXPECT_EQ(syncs[0].Meta, nlohmann::json::parse(R"({"namespaces":[]})"));

  vexno::DocumentBuilder list;
  list.Append("db.c", vexno::Value::ArrayOf({vexno::Value::Int32(1), vexno::Value::String("two")}));
  auto listDoc = list.Build();
  // The list is stored under the id PostSync returned, so this has to follow the registration and
  // precede the request for the list.
  server.SetMissingDocs(id->Hex(), listDoc, "f-1");
  auto reply = client->PostMissingDocs(id->Hex(), slice::OplogID{});
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Object["missingDocsId"], "f-1");
  ASSERT_TRUE(reply->MissingDocs.has_value());
  const std::vector<uint8_t>& zlib = reply->MissingDocs->Bytes;
  std::vector<uint8_t> inflated(listDoc.size());
  // uncompress reads n as the buffer's capacity and writes back the length produced. The buffer is
  // exactly as long as the list, so a longer payload would fail instead of returning Z_OK.
  uLongf n = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &n, zlib.data(), zlib.size()), Z_OK);
  EXPECT_EQ(std::string(inflated.begin(), inflated.end()),
            std::string(reinterpret_cast<const char*>(listDoc.data()), listDoc.size()));
}

class SyncModelTest : public BackupServerTest {
 protected:
  SyncModelTest() : BackupServerTest(ModelOptions()) {}
  static BackupServer::Options ModelOptions() {
    BackupServer::Options o;
    o.SyncModel = true;
    return o;
  }
  // PUTs a one-document sync slice with the given URL values.
  std::string PutSync(const std::string& values) {
    // The body is fixed, so a test steers the outcome through the URL values alone: replica set,
    // sync id, namespace, start and slice number come first.
    std::string url = "http://" + server.Address() + "/backup/sync/v2/slice/key/" + values +
                      "?encoding=snappy&" + mothership::params();
    auto r = client->doPushRequest(url, Compress({Entry(1, 1, 1)}));
    return r ? r->Body : r.error().Text();
  }
};

TEST_F(SyncModelTest, ChecksSyncSlicesAndClearsRequiredOnceRegistered) {
  server.SetConf("key", BackupServer::ReplicaSetConf("rs", {"127.0.0.1:1"}, 2));
  auto before = client->GetConfJson();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ((*before)["replicaSets"]["rs"]["sync"]["required"], 2);

  auto id = client->PostSync("rs", slice::OplogID{(int64_t(3) << 32) | 4, 0}, {{"namespaces", mothership::BodyArray{}}});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // The raw body is kept byte for byte, including the newline the client ends it with.
  EXPECT_EQ(server.Syncs().at(0).MetaBody, "{\"namespaces\":[]}\n");
  auto after = client->GetConfJson();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["replicaSets"]["rs"]["sync"]["required"], 0);

  const std::string sid = id->Hex();
  struct Case {
    std::string values;
    std::string reply;  // "" for accepted
  };
  // The rows build on each other, so their order matters. a.b takes 0, refuses 2, then takes 1: a
  // refused slice does not advance the counter. The later rows use 2, the correct next number for
  // a.b, so only the start, sync id or replica set is wrong in them.
  const Case cases[] = {
      {"rs/" + sid + "/a.b/3:4/0/1", ""},
      {"rs/" + sid + "/a.c/3:4/0/1", ""},  // numbers count per namespace
      {"rs/" + sid + "/a.b/3:4/2/1", "slice number 2 but expected 1"},
      {"rs/" + sid + "/a.b/3:4/1/1", ""},
      {"rs/" + sid + "/a.b/3:5/2/1", "start 3:5 but the sync started at 3:4"},
      {"rs/0123456789abcdef01234567/a.b/3:4/2/1", "unknown sync id"},
      {"other/" + sid + "/a.b/3:4/2/1", "belongs to rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    std::string body = PutSync(c.values);
    if (c.reply.empty()) {
      EXPECT_EQ(body, "{\"status\":\"OK\"}");
    } else {
      EXPECT_NE(body.find(c.reply), std::string::npos) << body;
    }
  }
  ASSERT_TRUE(client->EndSync({"rs", *id, slice::OplogID{(int64_t(3) << 32) | 4, 0}, scrivel::Logger("t", {})},
                              slice::OplogID{(int64_t(3) << 32) | 9, 0}).ok());
  // Number 2 is still the next one for a.b, so the refusal is due to the ended sync and not to the
  // numbering.
  EXPECT_NE(PutSync("rs/" + sid + "/a.b/3:4/2/1").find("slice after the sync's end"), std::string::npos);
}

class FetchModelTest : public BackupServerTest {
 protected:
  FetchModelTest() : BackupServerTest(ModelOptions()) {}
  static BackupServer::Options ModelOptions() {
    BackupServer::Options o;
    o.FetchModel = true;
    return o;
  }
  std::string PutFetch(const std::string& values) {
    // The first four values are sync id, fetch id, namespace and slice number. Unlike a sync
    // slice, there is no start position.
    std::string url = "http://" + server.Address() + "/backup/sync/v2/missingDocsSlice/key/" + values +
                      "?encoding=snappy&" + mothership::params();
    auto r = client->doPushRequest(url, Compress({Entry(1, 1, 1)}));
    return r ? r->Body : r.error().Text();
  }
};

TEST_F(FetchModelTest, ChecksFetchSlicesAgainstTheRegistrationAndRecordsTheEnd) {
  vexno::DocumentBuilder list;
  // The list is empty, yet slices for a.b and a.c are accepted below: they are checked against the
  // registration, not against the list's contents.
  server.SetMissingDocs("s1", list.Build(), "f1");
  auto reply = client->PostMissingDocs("s1", slice::OplogID{(int64_t(3) << 32) | 4, 0});
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  ASSERT_EQ(server.Fetches().size(), 1u);
  EXPECT_EQ(server.Fetches()[0].Start, "3:4");
  struct Case {
    std::string values;
    std::string reply;  // "" for accepted
  };
  // Order matters here too. Once a.c has begun, a.b is closed, so a.b/2 is refused although 2 is
  // its next number; sync slices may alternate between namespaces. The last two rows use a.c/1,
  // the correct next number, so only the ids are wrong.
  const Case cases[] = {
      {"s1/f1/a.b/0/1", ""},
      {"s1/f1/a.b/2/1", "slice number 2 but expected 1"},
      {"s1/f1/a.b/1/1", ""},
      {"s1/f1/a.c/0/1", ""},
      {"s1/f1/a.b/2/1", "namespace a.b resumed after a.c"},
      {"s1/f9/a.c/1/1", "unknown fetch id f9"},
      {"s2/f1/a.c/1/1", "fetch f1 belongs to sync s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    std::string body = PutFetch(c.values);
    if (c.reply.empty()) {
      EXPECT_EQ(body, "{\"status\":\"OK\"}");
    } else {
      EXPECT_NE(body.find(c.reply), std::string::npos) << body;
    }
  }
  const mothership::FetchView view{"s1", "f1", scrivel::Logger("t", {})};
  ASSERT_TRUE(client->FinishMissingDocs(view, slice::OplogID{(int64_t(3) << 32) | 9, -5}).ok());
  // The end is recorded with its hash after the slash, while the start above is the position
  // alone.
  EXPECT_EQ(server.Fetches()[0].End, "3:9/-5");
  EXPECT_NE(PutFetch("s1/f1/a.c/1/1").find("slice after the fetch's end"), std::string::npos);
  // A fetch can be finished only once; repeating the same call fails.
  EXPECT_FALSE(client->FinishMissingDocs(view, slice::OplogID{(int64_t(3) << 32) | 9, -5}).ok());
}

TEST_F(AckThenCheckTest, AnswersFirstThenChecksEverySliceInOrder) {
  // Paused before the first upload, so that no check can run before the held summary is read.
  server.PauseChecks();
  const std::pair<std::string, std::string> sent[] = {Slice(10, 1, 1), Slice(10, 2, 2, /*claimed=*/3), Slice(10, 3, 3)};
  // The second slice claims 3 documents but holds 1, and is still answered OK because its check
  // has not run.
  for (const auto& [values, body] : sent) EXPECT_EQ(Put(values, body), R"({"status":"OK"})");
  // While held, entries are counted from the URLs: 1 + 3 + 1 = 5. Slices stays 0 until the checks
  // run.
  auto held = server.GetSummary();
  EXPECT_EQ(held.Unchecked, 3u);
  EXPECT_EQ(held.AckedEntries, 5u);  // as the URLs announce them
  EXPECT_EQ(held.Slices, 0u);
  EXPECT_TRUE(server.Slices().empty());

  server.ResumeChecks();
  // ResumeChecks only lets the checks go on; DrainChecks waits for them. Without it the next
  // summary could be read too early.
  server.DrainChecks();
  auto done = server.GetSummary();
  EXPECT_EQ(done.Unchecked, 0u);
  EXPECT_EQ(done.Slices, 3u);
  EXPECT_EQ(done.RejectedSlices, 1u);
  // One entry from each of the two accepted slices; the rejected one adds nothing.
  EXPECT_EQ(done.Entries, 2u);
  auto slices = server.Slices();
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_FALSE(slices[0].Rejected);
  EXPECT_EQ(slices[1].RejectReason, "numDocs 3 but 1 documents");
  EXPECT_FALSE(slices[2].Rejected);
  auto last = server.LastOplog("rs");  // checked in arrival order: the last slice's position
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->I, 3u);
}

TEST_F(AckThenCheckTest, ConfigurationWaitsForPendingChecks) {
  server.SetConf("key", BackupServer::ReplicaSetConf("rs", {"127.0.0.1:27017"}, 0, Position{1, 1, 0}));
  server.PauseChecks();
  auto [values, body] = Slice(20, 7, -99);
  EXPECT_EQ(Put(values, body), R"({"status":"OK"})");
  // GetConfJson blocks until the pending check is done, so another thread has to resume. The delay
  // gives the request time to arrive while checks are still paused. The jthread joins at the end
  // of the test, before the fixture's server is destroyed.
  std::jthread resume([this] {
    std::this_thread::sleep_for(50ms);
    server.ResumeChecks();
  });
  auto doc = client->GetConfJson();
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // An answer given before the check would show the configured increment, 1.
  EXPECT_EQ((*doc)["replicaSets"]["rs"]["lastOplogSliceTimestamp"]["i"], 7);
}

TEST_F(AckThenCheckTest, StopStillChecksWhatWasAcknowledged) {
  server.PauseChecks();
  auto [values, body] = Slice(30, 1, 4, /*claimed=*/2);
  EXPECT_EQ(Put(values, body), R"({"status":"OK"})");
  // Nothing resumes the checks, so Stop has to run the held one itself. The false count of 2 makes
  // that visible as a rejection.
  server.Stop();
  auto summary = server.GetSummary();
  EXPECT_EQ(summary.Unchecked, 0u);
  EXPECT_EQ(summary.RejectedSlices, 1u);
}

// The program with its standard input and output on pipes.
struct Program {
  // -1 means there is no child to reap: the pipes or the fork failed, or Wait has already
  // collected it.
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;

  // If a pipe can't be made, pid stays -1 and the tests stop at their first assertion.
  Program() {
    int i[2], o[2];
    if (::pipe(i) != 0 || ::pipe(o) != 0) return;
    pid = ::fork();
    // Each side closes the pipe ends it doesn't use. If the child kept its copy of the write end
    // of its own input, it would never see end of input.
    if (pid == 0) {
      ::dup2(i[0], 0);
      ::dup2(o[1], 1);
      ::close(i[1]);
      ::close(o[0]);
      ::execl(BACKUP_TESTSERVER_PATH, "backup-testserver", "--api-key", "k", "--replica-set", "rs", "--hosts",
              "127.0.0.1:27017", "--start", "5:6:-7", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(o[1]);
    in = i[1];
    out = ::fdopen(o[0], "r");
  }
  ~Program() {
    if (in >= 0) ::close(in);
    if (out) std::fclose(out);
    // WNOHANG returns 0 while the child still runs; only then is it killed and waited for. If it
    // has already exited, this call reaps it.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string Line() {
    // Blocks until the program has written a line, and keeps the newline. Returns an empty string
    // at end of output.
    char buf[512] = {};
    return std::fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
  }
  int Wait() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    // Follows the shell's convention: the exit code, or 128 plus the signal number, so a child
    // ended by SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST(BackupServerProgramTest, ListensAndSummarises) {
  Program p;
  ASSERT_GT(p.pid, 0);
  // The program prints this line once it accepts requests, so reading it first also keeps the
  // client from connecting too early.
  std::string listening = p.Line();
  ASSERT_TRUE(listening.starts_with("listening 127.0.0.1:")) << listening;
  // Skips the 10 characters of "listening " and drops the newline: a line of 25 characters leaves
  // 25 - 11 = 14 for the address.
  std::string address = listening.substr(10, listening.size() - 11);

  mothership::HttpClient http;
  auto client = *mothership::Mothership::NewMothership("k", address, "false", {.Client = &http});
  auto doc = client->GetConfJson();
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // The hash comes from the --start 5:6:-7 the program was launched with.
  EXPECT_EQ((*doc)["replicaSets"]["rs"]["lastOplogHash"], -7);
  auto docs = std::vector<vexno::Document>{Entry(5, 7, 1), Entry(5, 8, 2)};
  slice::Slice s;
  s.Bytes = Compress(docs);
  for (const auto& d : docs) s.addDoc(d.bytes(), d);
  // The same position and hash as --start, so the slice continues from where the configuration
  // says the oplog stands.
  s.FirstDoc = Entry(5, 6, -7);
  s.CompressionFormat = "snappy";
  EXPECT_TRUE(client->PushOplogSlice("rs", s).ok());

  ASSERT_EQ(::write(p.in, "stats\n", 6), 6);
  std::string stats = p.Line();
  // The two requests are the configuration fetch and the slice upload.
  EXPECT_TRUE(stats.starts_with("stats: requests=2 slices=1 oplogSlices=1")) << stats;
  ::close(p.in);  // end of input: the program summarises and exits
  p.in = -1;
  std::string summary = p.Line();
  EXPECT_TRUE(summary.starts_with("summary: requests=2 slices=1 oplogSlices=1 syncSlices=0 fetchSlices=0 rejected=0 "
                                  "entries=2 compressedBytes=" + std::to_string(s.Bytes.size()) +
                                  " uncompressedBytes=" + std::to_string(s.UnzippedSize)))
      << summary;
  EXPECT_EQ(p.Wait(), 0);
}

TEST(BackupServerProgramTest, TerminatesOnSignal) {
  Program p;
  ASSERT_GT(p.pid, 0);
  std::string listening = p.Line();
  ASSERT_TRUE(listening.starts_with("listening 127.0.0.1:")) << listening;
  // The control endpoint gives the same summary over HTTP.
  mothership::HttpClient http;
  auto r = http.Do({.Method = "GET", .Url = "http://" + listening.substr(10, listening.size() - 11) + "/control/summary",
                    .Body = {}, .ContentType = {}});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The count is still 0 although this is itself a request: control requests are not counted, and
  // the final summary below agrees.
  EXPECT_NE(r->Body.find("requests=0 slices=0"), std::string::npos) << r->Body;
  ::kill(p.pid, SIGTERM);
  EXPECT_TRUE(p.Line().starts_with("summary: requests=0 "));
  // The program takes SIGTERM through sigwait and exits by itself. Death by the signal would give
  // 128 + 15 = 143.
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace testsupport
