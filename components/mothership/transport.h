// HttpClient: the agent's HTTP(S) transport, on libcurl.
//
// One request at a time per calling thread; any number of threads may call
// Do on one client at once. Easy handles (each holding at most one live
// connection) are kept in a pool of at most `MaxIdleConnections`, so at most
// that many idle connections are held for reuse; a request that finds the
// pool empty dials a new connection.
//
// A request is sent once per call, but for a GET (which changes nothing on
// the server): when the kept connection it went out on dies before any
// byte of the reply, it is sent once more on a new connection. A PUT whose
// connection dies so ends the call with a transport error, even when the
// server may have read it: whether it goes again is the caller's rule,
// never the transport's. A POST always goes out on a connection of its own,
// closed after it, so that a kept connection the server is closing cannot
// fail it; the kept connections stay for the GETs and PUTs.
//
// Transport rules: a connect time-out; once the request has been sent in
// full, its reply's headers must arrive within the header time-out; no
// overall limit; never a proxy, whatever the environment says; TLS verified
// against the system's trusted roots (or `CaFile`); gzip replies accepted
// and decoded; no cookies; HTTP/1.1; no User-Agent; an empty "Expect:" so
// that bodies go without a 100-continue round trip.
//
// Redirects: a GET follows 301, 302, 303 and 307; a POST or PUT follows
// 302 and 303, re-sent as a GET without body; any other 3xx reply is
// returned as the reply. At most ten requests per call; a further redirect
// is a transport error. Two redirects are transport errors too, so that the
// caller treats them as a failed attempt: one that would drop a request
// body (the data would never arrive, yet the GET's reply could say "OK"),
// and one from https to a weaker scheme (the URL carries the API key).
//
// Every connection has TCP keepalive on, so that a peer that vanished
// without closing (a half-open connection) ends the request with a
// transport error instead of blocking its caller for good.
//
// The process-wide state (client(), localHostname(), sessionId()) is made
// once, on first use, in that order, and only read afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/mutex.h"
#include "vexno/bson.h"

namespace mothership {

// The largest reply body that is read (after gzip decoding): far above any
// configuration document, and above the ~64 MiB of JSON that the largest
// missing-document list can take. A larger body ends the request with the
// body error "reply body larger than 100663296 bytes".
inline constexpr size_t kMaxReplyBody = size_t(96) << 20;

struct TransportOptions {
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::milliseconds HeaderTimeout{10000};
  size_t MaxIdleConnections = 5;
  std::string CaFile = {};  // empty: the system's trusted roots
  // Keepalive: the first probe after this long idle, then one every
  // `KeepAliveInterval`; the connection fails after `KeepAliveProbes`
  // unanswered probes. Whole seconds.
  std::chrono::seconds KeepAliveIdle{60};
  std::chrono::seconds KeepAliveInterval{10};
  int KeepAliveProbes = 3;
};

struct HttpRequest {
  std::string_view Method;       // "GET", "POST" or "PUT"
  std::string_view Url;
  std::string_view Body;         // sent as is, with its length; not copied
  std::string_view ContentType;  // empty: no Content-Type header
};

// A reply whose headers arrived. The body has been read to its end, unless
// reading it failed: then BodyError says why and Body holds what came.
struct HttpResponse {
  long StatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string BodyError;
};

class HttpClient {
 public:
  explicit HttpClient(TransportOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and reads the whole reply. On a transport error (no reply:
  // the URL did not parse, the connection failed or broke, the headers did
  // not come in time, too many redirects) returns its text, which names the
  // method and the URL: "<METHOD> <url>: <cause>".
  [[nodiscard]] std::expected<HttpResponse, std::string> Do(const HttpRequest& req) const;

  // Why `url` cannot be used for a request, or "" when it can.
  static std::string UrlError(std::string_view url);

  const TransportOptions& options() const { return options_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> acquire() const EXCLUDES(mu_);
  void release(std::unique_ptr<Handle> h) const EXCLUDES(mu_);
  [[nodiscard]] std::expected<HttpResponse, std::string> once(Handle& h, std::string_view method, const std::string& url,
                                                std::string_view body, std::string_view contentType,
                                                std::string* redirect) const;

  TransportOptions options_;
  mutable scrivel::Mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
};

// The process-wide client, with the specified settings.
HttpClient& client();
// The local machine's host name, read once.
const std::string& localHostname();
// This process run's session id, made once.
const vexno::ObjectId& sessionId();

// The machine's host name, or "UNKNOWN" when the system cannot tell.
std::string hostname();
// The common query: "ah=<host name>&sk=<session id hex>&av=<agent version>",
// nothing escaped.
std::string params();

}  // namespace mothership
