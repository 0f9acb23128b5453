// The HTTP transport: time-outs, redirects, proxies, TLS, compression,
// connection reuse.
#include "components/mothership/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "components/mothership/test_helpers.h"

namespace mothership {
namespace {

using namespace testing;
using Fault = testsupport::Fault;

class TransportTest : public ClientFixture {
 protected:
  std::string Url(const std::string& path) { return "http://" + server.Address() + path; }
};

TEST_F(TransportTest, HeadersMustComeWithinTheHeaderTimeout) {
  HttpClient quick(TransportOptions{.ConnectTimeout = 5s, .HeaderTimeout = 300ms});
  server.AddFault(Fault::Delayed("/slow", 20s));
  auto r = quick.Do({.Method = "GET", .Url = Url("/slow"), .Body = {}, .ContentType = {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "GET " + Url("/slow") + ": timeout awaiting response headers");

  // The clock starts after the body has gone out: a large upload is not cut.
  std::string big(32 << 20, 'x');
  auto put = quick.Do({.Method = "PUT", .Url = Url("/backup/rollback/v2/unknownOplogID/k/rs"), .Body = big, .ContentType = {}});
  ASSERT_TRUE(put.has_value()) << put.error();
  EXPECT_EQ(server.Requests().back().Body.size(), big.size());

  // No overall limit: a body that trickles in after the headers is read.
  Fault trickle;
  trickle.PathContains = "/trickle";
  trickle.BodyDelay = 1500ms;
  trickle.Body = R"({"status":"OK","padding":"0123456789"})";
  server.AddFault(trickle);
  auto slow = quick.Do({.Method = "GET", .Url = Url("/trickle"), .Body = {}, .ContentType = {}});
  ASSERT_TRUE(slow.has_value()) << slow.error();
  EXPECT_EQ(slow->Body, R"({"status":"OK","padding":"0123456789"})");
  server.Stop();  // wakes the delayed handler
}

TEST_F(TransportTest, Redirects) {
  struct Case {
    std::string method;
    int code;
    bool follows;
  } cases[] = {
      {"GET", 301, true},   {"GET", 302, true},   {"GET", 303, true},   {"GET", 307, true},   {"GET", 308, false},
      {"POST", 301, false}, {"POST", 302, true},  {"POST", 303, true},  {"POST", 307, false}, {"PUT", 301, false},
      {"PUT", 302, true},   {"PUT", 303, true},   {"PUT", 307, false},  {"PUT", 308, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code));
    server.ClearFaults();
    server.ClearRecords();
    server.AddFault(Fault::Redirect("/from", c.code, "/backup/to/v2/x/k"));
    bool get = c.method == "GET";
    auto r = http->Do({.Method = c.method, .Url = Url("/from"), .Body = get ? "" : "payload",
                       .ContentType = get ? "" : "text/plain"});
    ASSERT_TRUE(r.has_value()) << r.error();
    auto reqs = server.Requests();
    if (!c.follows) {
      EXPECT_EQ(r->StatusCode, c.code);
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Path, "/backup/to/v2/x/k");
    EXPECT_EQ(reqs[1].Method, "GET");
    EXPECT_EQ(reqs[1].Body, "");
    EXPECT_FALSE(reqs[1].Header("Content-Type").has_value());
  }
  // At most ten requests per call.
  server.ClearFaults();
  server.ClearRecords();
  server.AddFault(Fault::Redirect("/loop", 302, "/loop"));
  auto r = http->Do({.Method = "GET", .Url = Url("/loop"), .Body = {}, .ContentType = {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "GET " + Url("/loop") + ": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST_F(TransportTest, NoProxyWhateverTheEnvironmentSays) {
  std::string dead = "http://" + DeadAddress();
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(var, dead.c_str(), 1);
  auto r = http->Do({.Method = "GET", .Url = Url("/backup/conf/v2/k"), .Body = {}, .ContentType = {}});
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(var);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(TransportTest, GzipRepliesAreDecoded) {
  std::string body = R"({"status":"OK","text":")" + std::string(4000, 'a') + "\"}";
  server.AddFault(Fault::WithBody("/zip", body));
  auto r = http->Do({.Method = "GET", .Url = Url("/zip"), .Body = {}, .ContentType = {}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Body, body);
  bool gzipped = false;
  for (const auto& [k, v] : r->Headers) gzipped |= (strcasecmp(k.c_str(), "Content-Encoding") == 0 && v == "gzip");
  EXPECT_TRUE(gzipped);
}

TEST_F(TransportTest, ConnectionsAreReused) {
  for (int i = 0; i < 20; ++i) {
    auto r = http->Do({.Method = i % 2 ? "POST" : "PUT", .Url = Url("/backup/rollback/v2/unknownOplogID/k/rs"),
                       .Body = "b", .ContentType = {}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::set<int> ports;
  for (const auto& r : server.Requests()) ports.insert(r.RemotePort);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(TransportTest, UnusableUrls) {
  EXPECT_EQ(HttpClient::UrlError("http://127.0.0.1:8080/a/b%2Fc?x=1&y=2"), "");
  EXPECT_NE(HttpClient::UrlError("http://127.0.0.1:99999/a"), "");
  EXPECT_NE(HttpClient::UrlError("ftp://127.0.0.1/a"), "");
  EXPECT_NE(HttpClient::UrlError("http://bad host/a"), "");
  auto r = http->Do({.Method = "GET", .Url = "http://127.0.0.1:99999/a", .Body = {}, .ContentType = {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("GET http://127.0.0.1:99999/a: ")) << r.error();
}

TEST(TransportTlsTest, VerifiesTheServerCertificate) {
  auto dir = std::filesystem::temp_directory_path() / ("mothership-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cert = testsupport::MakeTestCertificate(dir.string());
  ASSERT_TRUE(cert.has_value()) << cert.error();
  testsupport::BackupServer server({.Port = 0, .CertFile = cert->CertFile, .KeyFile = cert->KeyFile});
  ASSERT_EQ(server.Start(), "");
  server.SetConf(kKey, {{"isPrimary", true}});

  // Trusted through the test's own root: the request goes through.
  HttpClient trusting(TransportOptions{.ConnectTimeout = 5s, .HeaderTimeout = 5s, .MaxIdleConnections = 5, .CaFile = cert->CertFile});
  auto m = Mothership::NewMothership(kKey, server.Address(), "true", {.Client = &trusting});
  ASSERT_TRUE(m.has_value());
  auto doc = (*m)->GetConfJson();
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ((*doc)["isPrimary"], true);

  // The name must match too: "localhost" is in the certificate, another name is not.
  auto byName = Mothership::NewMothership(kKey, "localhost:" + std::to_string(server.Port()), "true", {.Client = &trusting});
  EXPECT_TRUE((*byName)->GetConfJson().has_value());

  // With the system's roots only, the self-made certificate is refused.
  HttpClient system(TransportOptions{.ConnectTimeout = 5s, .HeaderTimeout = 5s});
  auto strict = Mothership::NewMothership(kKey, server.Address(), "true", {.Client = &system});
  auto refused = (*strict)->GetConfJson();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("Failure getting conf. Err: GET https://")) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find(kKey), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 2u);
  server.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mothership
