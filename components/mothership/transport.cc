#include "components/mothership/transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits.h>
#include <mutex>

#include "components/version/version.h"
#include "scrivel/format.h"

namespace mothership {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Requests run with CURLOPT_NOSIGNAL: a peer that closes a TLS
    // connection while we write must not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
  });
}

// The state of one request on one handle, shared with libcurl's callbacks.
struct Transfer {
  HttpResponse resp;
  long blockStatus = 0;       // status of the header block being read
  bool finalHeaders = false;  // a non-1xx header block arrived in full
  std::string_view upload;
  size_t uploadPos = 0;
  std::chrono::milliseconds headerTimeout{0};
  bool requestStarted = false;  // a request went out on a connection
  bool mayResend = false;       // libcurl may send it again (a GET)
  bool resendRefused = false;
  bool waiting = false;
  std::chrono::steady_clock::time_point waitingSince;
  bool headerTimedOut = false;
  bool bodyTooLarge = false;
};

size_t onHeader(char* ptr, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(ptr, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp.Headers.clear();
    t->blockStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      t->blockStatus = code;
    }
  } else if (line.empty()) {
    if (t->blockStatus >= 200) {
      t->finalHeaders = true;
      t->resp.StatusCode = t->blockStatus;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->resp.Headers.emplace_back(std::string(name), std::string(value));
  }
  return size * n;
}

// Collects the (decoded) reply body up to kMaxReplyBody bytes; a larger
// one ends the transfer, so that a server cannot make the agent hold more.
size_t onBody(char* ptr, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (size * n > kMaxReplyBody - t->resp.Body.size()) {
    t->bodyTooLarge = true;
    return 0;  // the transfer fails with a write error
  }
  t->resp.Body.append(ptr, size * n);
  return size * n;
}

size_t onRead(char* buffer, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t room = size * n;
  size_t left = t->upload.size() - t->uploadPos;
  size_t k = std::min(room, left);
  std::memcpy(buffer, t->upload.data() + t->uploadPos, k);
  t->uploadPos += k;
  return k;
}

int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (origin != SEEK_SET || offset < 0 || size_t(offset) > t->upload.size()) return CURL_SEEKFUNC_FAIL;
  t->uploadPos = size_t(offset);
  return CURL_SEEKFUNC_OK;
}

// Called before every request that goes out on a connection. libcurl
// sends a request again, unasked, on a new connection when the kept
// connection it went out on died before any byte of a reply; the server
// may have acted on the first one. Only a GET may go twice (it gets a
// clock of its own); any other request ends there with a transport error,
// for its caller's own rule to decide (an upload counts a failed attempt).
int onRequest(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->requestStarted && !t->mayResend) {
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->requestStarted = true;
  t->waiting = false;
  return CURL_PREREQFUNC_OK;
}

// The reply-header clock: it starts once the request has been sent in full
// and stops when the final (non-1xx) header block has arrived; interim 1xx
// replies do not stop it.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->finalHeaders || !t->requestStarted) return 0;
  if (ulnow < ultotal) return 0;
  auto now = std::chrono::steady_clock::now();
  if (!t->waiting) {
    t->waiting = true;
    t->waitingSince = now;
    return 0;
  }
  if (now - t->waitingSince >= t->headerTimeout) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Turns TCP keepalive on for every connection libcurl opens.
int onSocket(void* userdata, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* o = static_cast<const TransportOptions*>(userdata);
  const int on = 1;
  const int idle = int(o->KeepAliveIdle.count());
  const int interval = int(o->KeepAliveInterval.count());
  const int probes = o->KeepAliveProbes;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
    return CURL_SOCKOPT_ERROR;  // the request fails with a transport error
  return CURL_SOCKOPT_OK;
}

// The URL's scheme in lower case, or "" when it does not parse.
std::string schemeOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    out = scheme;
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

bool follows(std::string_view method, long status) {
  if (method == "GET") return status == 301 || status == 302 || status == 303 || status == 307;
  return status == 302 || status == 303;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(TransportOptions options) : options_(std::move(options)) { globalInit(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() const {
  {
    scrivel::MutexLock lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void HttpClient::release(std::unique_ptr<Handle> h) const {
  scrivel::MutexLock lk(mu_);
  if (idle_.size() < options_.MaxIdleConnections) idle_.push_back(std::move(h));
  // Otherwise the handle and its connection are closed here.
}

std::string HttpClient::UrlError(std::string_view url) {
  globalInit();
  CURLU* u = curl_url();
  if (!u) return "out of memory";
  std::string s(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  std::string err;
  if (rc != CURLUE_OK) {
    err = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      std::string sc(scheme);
      if (sc != "http" && sc != "https") err = "unsupported protocol scheme \"" + sc + "\"";
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return err;
}

std::expected<HttpResponse, std::string> HttpClient::once(Handle& h, std::string_view method, const std::string& url,
                                                          std::string_view body, std::string_view contentType,
                                                          std::string* redirect) const {
  CURL* c = h.curl;
  if (!c) return std::unexpected("cannot create a transfer handle");
  curl_easy_reset(c);
  Transfer t;
  t.upload = body;
  t.headerTimeout = options_.HeaderTimeout;
  h.errbuf[0] = 0;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  add("Expect:");
  add(contentType.empty() ? std::string("Content-Type:") : "Content-Type: " + std::string(contentType));

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf.data());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options_.ConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.CaFile.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onRequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &options_);

  t.mayResend = method == "GET";
  // A POST, sent once whatever happens, goes out on a new connection, closed
  // after it: a kept one that the server closes just as the request leaves
  // would fail it, and the handle's kept connection stays for the requests
  // after. An upload takes the kept connection (a new one halves the rate of
  // a 10 MiB slice); one dying under it costs an attempt, which its caller
  // repeats.
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  } else if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size()));
    // Large bodies (slices) go out in fewer, larger writes.
    if (body.size() > 64 * 1024) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
  } else {
    return std::unexpected("unsupported method " + std::string(method));
  }

  CURLcode rc = curl_easy_perform(c);
  // The handle keeps no pointer into this frame past the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK) {
    std::string cause;
    if (t.headerTimedOut && rc == CURLE_ABORTED_BY_CALLBACK) {
      cause = "timeout awaiting response headers";
    } else if (t.bodyTooLarge && rc == CURLE_WRITE_ERROR) {
      cause = scrivel::Sprintf("reply body larger than %v bytes", kMaxReplyBody);
    } else if (t.resendRefused && rc == CURLE_ABORTED_BY_CALLBACK) {
      cause = "the connection closed before any reply; the request was not sent again";
    } else {
      cause = h.errbuf[0] ? std::string(h.errbuf.data()) : std::string(curl_easy_strerror(rc));
    }
    if (t.finalHeaders) {
      t.resp.BodyError = std::move(cause);
      return std::move(t.resp);
    }
    return std::unexpected(std::move(cause));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.StatusCode = status;
  if (redirect) {
    char* loc = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
    *redirect = loc ? loc : "";
  }
  return std::move(t.resp);
}

std::expected<HttpResponse, std::string> HttpClient::Do(const HttpRequest& req) const {
  std::string_view method = req.Method;
  std::string url(req.Url);
  std::string_view body = req.Body;
  std::string_view contentType = req.ContentType;
  for (int n = 1;; ++n) {
    auto fail = [&](const std::string& cause) {
      return std::unexpected(scrivel::Sprintf("%s %s: %s", method, url, cause));
    };
    if (auto err = UrlError(url); !err.empty()) return fail(err);
    auto h = acquire();
    std::string location;
    auto r = once(*h, method, url, body, contentType, &location);
    release(std::move(h));
    if (!r) return fail(r.error());
    if (!r->BodyError.empty() || !follows(method, r->StatusCode) || location.empty()) return r;
    if (schemeOf(url) == "https" && schemeOf(location) != "https")
      return fail(scrivel::Sprintf("refused a %v redirect from https to a weaker scheme: %v", r->StatusCode, location));
    if (!body.empty())
      return fail(scrivel::Sprintf("a %v redirect to %v would drop the request body", r->StatusCode, location));
    if (n == 10) return fail("stopped after 10 redirects");
    if (method != "GET") {
      method = "GET";
      body = {};
      contentType = {};
    }
    url = std::move(location);
  }
}

namespace {

struct ProcessState {
  HttpClient client;
  std::string localHostname;
  vexno::ObjectId sessionId;
  ProcessState() : client(TransportOptions{}), localHostname(hostname()), sessionId(vexno::ObjectId::New()) {}
};

ProcessState& processState() {
  static ProcessState* s = new ProcessState();  // lives until the process ends
  return *s;
}

}  // namespace

HttpClient& client() { return processState().client; }
const std::string& localHostname() { return processState().localHostname; }
const vexno::ObjectId& sessionId() { return processState().sessionId; }

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "UNKNOWN";
  return buf;
}

std::string params() {
  return scrivel::Sprintf("ah=%v&sk=%v&av=%v", localHostname(), sessionId().Hex(), version::kAgentVersion);
}

}  // namespace mothership
