// The HTTP transport: time-outs, redirects, proxies, TLS, compression,
// connection reuse.
#include "components/mothership/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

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

// A loopback listener whose connections a test scripts byte by byte, for
// replies that a well-behaved server never sends.
class RawServer {
 public:
  explicit RawServer(std::function<void(RawServer&)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] { script(*this); });
  }
  ~RawServer() {
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/backup/x"; }

  int Accept() {
    int fd = ::accept(listener_, nullptr, nullptr);
    conns_.push_back(fd);
    return fd;
  }
  // Reads up to the end of a request's header block.
  static std::string ReadHead(int fd) {
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &ch, 1) == 1) head.push_back(ch);
    return head;
  }
  static size_t ReadBody(int fd, size_t n) {
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(fd, buf.data(), std::min(buf.size(), n - got));
      if (k <= 0) break;
      got += size_t(k);
    }
    return got;
  }
  static void Write(int fd, std::string_view s) { EXPECT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }
  // Waits until the peer closes `fd`, at most `limit`.
  static void AwaitClose(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, int(limit.count())) > 0 && ::read(fd, buf, sizeof buf) > 0) {
    }
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
  std::thread thread_;
};

TEST(TransportRawTest, InterimRepliesDoNotStopTheHeaderClock) {
  // An unasked-for "100 Continue", then nothing: the final headers are
  // what must come in time.
  RawServer server([](RawServer& s) {
    int c = s.Accept();
    RawServer::ReadHead(c);
    RawServer::Write(c, "HTTP/1.1 100 Continue\r\n\r\n");
    RawServer::AwaitClose(c, 20s);
    ::shutdown(c, SHUT_RDWR);
  });
  HttpClient quick(TransportOptions{.ConnectTimeout = 5s, .HeaderTimeout = 300ms});
  auto r = quick.Do({.Method = "GET", .Url = server.Url(), .Body = {}, .ContentType = {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "GET " + server.Url() + ": timeout awaiting response headers");
}

TEST(TransportRawTest, AGetSentAgainGetsAClockOfItsOwn) {
  // A kept connection dies 2 s after taking a GET; the library sends the
  // GET again on a new connection, whose reply comes 1.5 s later. The
  // header clock of the first sending must not cut the second.
  std::atomic<bool> sentAgain{false};
  RawServer server([&](RawServer& s) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"OK\"}";
    int c = s.Accept();
    RawServer::ReadHead(c);
    RawServer::Write(c, ok);
    RawServer::ReadHead(c);
    std::this_thread::sleep_for(2s);
    ::shutdown(c, SHUT_RDWR);
    int c2 = s.Accept();
    sentAgain = true;
    RawServer::ReadHead(c2);
    std::this_thread::sleep_for(1500ms);
    RawServer::Write(c2, ok);
    RawServer::AwaitClose(c2, 20s);
    ::shutdown(c2, SHUT_RDWR);
  });
  HttpClient client(TransportOptions{.ConnectTimeout = 5s, .HeaderTimeout = 3s});
  auto warm = client.Do({.Method = "GET", .Url = server.Url(), .Body = {}, .ContentType = {}});
  ASSERT_TRUE(warm.has_value()) << warm.error();
  auto r = client.Do({.Method = "GET", .Url = server.Url(), .Body = {}, .ContentType = {}});
  EXPECT_TRUE(sentAgain);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->Body, R"({"status":"OK"})");
}

TEST_F(TransportTest, Redirects) {
  // follows: the redirect is followed as a GET; dropsBody: the call fails
  // instead, since a redirect would drop its body; neither: the 3xx reply
  // is the reply.
  enum Outcome { Follows, DropsBody, IsTheReply };
  struct Case {
    std::string method;
    int code;
    std::string body;
    Outcome outcome;
  } cases[] = {
      {"GET", 301, "", Follows},           {"GET", 302, "", Follows},           {"GET", 303, "", Follows},
      {"GET", 307, "", Follows},           {"GET", 308, "", IsTheReply},        {"POST", 301, "payload", IsTheReply},
      {"POST", 302, "payload", DropsBody}, {"POST", 303, "payload", DropsBody}, {"POST", 307, "payload", IsTheReply},
      {"PUT", 301, "payload", IsTheReply}, {"PUT", 302, "payload", DropsBody},  {"PUT", 303, "payload", DropsBody},
      {"PUT", 307, "payload", IsTheReply}, {"PUT", 308, "payload", IsTheReply}, {"PUT", 302, "", Follows},
      {"POST", 303, "", Follows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code) + " body " + c.body);
    server.ClearFaults();
    server.ClearRecords();
    server.AddFault(Fault::Redirect("/from", c.code, "/backup/to/v2/x/k"));
    auto r = http->Do({.Method = c.method, .Url = Url("/from"), .Body = c.body,
                       .ContentType = c.body.empty() ? "" : "text/plain"});
    auto reqs = server.Requests();
    if (c.outcome == DropsBody) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.method + " " + Url("/from") + ": a " + std::to_string(c.code) + " redirect to " +
                               Url("/backup/to/v2/x/k") + " would drop the request body");
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    if (c.outcome == IsTheReply) {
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

// GETs and uploads go out on the kept connection. A POST goes out on a
// connection of its own and leaves the kept one to the requests after it.
TEST_F(TransportTest, ConnectionsAreReused) {
  for (int i = 0; i < 21; ++i) {
    const char* method = i % 3 == 0 ? "GET" : i % 3 == 1 ? "PUT" : "POST";
    auto r = http->Do({.Method = method,
                       .Url = Url("/backup/rollback/v2/unknownOplogID/k/rs"),
                       .Body = i % 3 ? "b" : "",
                       .ContentType = {}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::set<int> kept, posts;
  for (const auto& r : server.Requests()) (r.Method == "POST" ? posts : kept).insert(r.RemotePort);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(posts.size(), 7u);
  EXPECT_FALSE(posts.contains(*kept.begin()));
}

// A connection that dies once a request has reached the server, before any
// byte of a reply. On a kept connection the library would send the request
// again on a new one without a word. Only a GET goes again (it changes
// nothing on the server, and the configuration fetch then survives a server
// closing its idle connections); a PUT arrives once and its call fails, for
// the caller's own rule to decide what follows. A POST takes a new
// connection, and arrives once too.
TEST_F(TransportTest, ARequestWhoseConnectionDiesIsSentOnceUnlessAGet) {
  struct Case {
    std::string method;
    bool kept;          // it goes out on the connection of the request before
    size_t arrivals;    // of the request itself, the resend included
    std::string cause;  // of the failure; "" when any
  } cases[] = {
      {"POST", false, 1, ""},
      {"PUT", true, 1, "the connection closed before any reply; the request was not sent again"},
      {"GET", true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server.ClearFaults();
    server.ClearRecords();
    // The pool now holds a kept-alive connection to the server.
    auto warm = http->Do({.Method = "GET", .Url = Url("/backup/warm"), .Body = {}, .ContentType = {}});
    ASSERT_TRUE(warm.has_value()) << warm.error();
    const std::string url = Url("/backup/rollback/v2/unknownOplogID/k/rs");
    server.AddFault(Fault::Closed("unknownOplogID", 1));
    const std::string body = c.method == "GET" ? "" : "payload";
    auto r = http->Do({.Method = c.method, .Url = url, .Body = body, .ContentType = {}});
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1 + c.arrivals);
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].Method, c.method);
      EXPECT_EQ(reqs[i].Body, body);
    }
    EXPECT_EQ(reqs[1].RemotePort == reqs[0].RemotePort, c.kept);
    if (c.arrivals == 2) {
      EXPECT_NE(reqs[2].RemotePort, reqs[1].RemotePort);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->Body, R"({"status":"OK"})");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.method + " " + url + ": " + c.cause)) << r.error();
    }
  }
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

// A redirect from https to http would send the next request, API key in its
// path, in the clear: the call fails instead. https to https is followed.
TEST(TransportTlsTest, NeverFollowsARedirectToAWeakerScheme) {
  auto dir = std::filesystem::temp_directory_path() / ("mothership-tls-redirect-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cert = testsupport::MakeTestCertificate(dir.string());
  ASSERT_TRUE(cert.has_value()) << cert.error();
  testsupport::BackupServer tls({.Port = 0, .CertFile = cert->CertFile, .KeyFile = cert->KeyFile});
  ASSERT_EQ(tls.Start(), "");
  testsupport::BackupServer plain;
  ASSERT_EQ(plain.Start(), "");
  HttpClient client(TransportOptions{.ConnectTimeout = 5s, .HeaderTimeout = 5s, .MaxIdleConnections = 5, .CaFile = cert->CertFile});
  const std::string from = "https://" + tls.Address() + "/backup/conf/v2/" + kKey;

  const std::string clear = "http://" + plain.Address() + "/backup/conf/v2/" + kKey;
  // The scheme is compared without regard to case.
  for (const auto& location : {clear, "HTTP://" + plain.Address() + "/x"}) {
    SCOPED_TRACE(location);
    tls.ClearFaults();
    tls.AddFault(Fault::Redirect("/backup/conf/", 302, location));
    auto r = client.Do({.Method = "GET", .Url = from, .Body = {}, .ContentType = {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("GET " + from + ": refused a 302 redirect from https to a weaker scheme: "))
        << r.error();
  }
  EXPECT_TRUE(plain.Requests().empty());

  tls.ClearFaults();
  tls.ClearRecords();
  tls.AddFault(Fault::Redirect("/backup/conf/", 301, "https://" + tls.Address() + "/backup/moved", 1));
  auto r = client.Do({.Method = "GET", .Url = from, .Body = {}, .ContentType = {}});
  ASSERT_TRUE(r.has_value()) << r.error();
  auto reqs = tls.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Path, "/backup/moved");
  tls.Stop();
  plain.Stop();
  std::filesystem::remove_all(dir);
}

// Every connection has TCP keepalive on, with the configured timings, so a
// vanished peer ends a request instead of blocking its caller.
TEST(TransportRawTest, ConnectionsHaveKeepalive) {
  struct Case {
    TransportOptions options;
    int idle, interval, probes;
  } cases[] = {
      {TransportOptions{}, 60, 10, 3},
      {TransportOptions{.KeepAliveIdle = 7s, .KeepAliveInterval = 2s, .KeepAliveProbes = 5}, 7, 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle);
    HttpClient client(c.options);
    int serverPort = 0;
    struct Seen {
      int keepalive = -1, idle = -1, interval = -1, probes = -1;
    } seen;
    std::expected<HttpResponse, std::string> r;
    {
    RawServer raw([&](RawServer& s) {
      int fd = s.Accept();
      RawServer::ReadHead(fd);
      // The client's socket is in this process: find it by its port.
      sockaddr_in peer{}, local{};
      socklen_t len = sizeof peer;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
      len = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      serverPort = ntohs(local.sin_port);
      for (int cfd = 0; cfd < 4096; ++cfd) {
        sockaddr_in a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        if (cfd == fd || ::getsockname(cfd, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET ||
            a.sin_port != peer.sin_port || ::getpeername(cfd, reinterpret_cast<sockaddr*>(&b), &lb) != 0 ||
            ntohs(b.sin_port) != serverPort)
          continue;
        socklen_t l = sizeof(int);
        ::getsockopt(cfd, SOL_SOCKET, SO_KEEPALIVE, &seen.keepalive, &l);
        ::getsockopt(cfd, IPPROTO_TCP, TCP_KEEPIDLE, &seen.idle, &l);
        ::getsockopt(cfd, IPPROTO_TCP, TCP_KEEPINTVL, &seen.interval, &l);
        ::getsockopt(cfd, IPPROTO_TCP, TCP_KEEPCNT, &seen.probes, &l);
        break;
      }
      RawServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"OK\"}");
    });
    r = client.Do({.Method = "GET", .Url = raw.Url(), .Body = {}, .ContentType = {}});
    }  // the server's thread has ended: `seen` is settled
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(seen.keepalive, 1);
    EXPECT_EQ(seen.idle, c.idle);
    EXPECT_EQ(seen.interval, c.interval);
    EXPECT_EQ(seen.probes, c.probes);
  }
}

}  // namespace
}  // namespace mothership
