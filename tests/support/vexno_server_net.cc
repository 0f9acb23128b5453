// Listeners, connection threads and the wire protocol (OP_MSG and the legacy
// OP_QUERY commands) of the test server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

namespace {

// Loops because recv may return fewer bytes than asked. False covers both an error and a peer that
// closed, even partway through a message.
bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Sends both parts in one sendmsg call where possible, avoiding a joined copy. MSG_NOSIGNAL turns
// a closed peer into an error return instead of SIGPIPE.
bool WriteAll(int fd, const std::string& head, const std::string& body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  int idx = 0;
  while (idx < 2) {
    msghdr m{};
    m.msg_iov = iov + idx;
    m.msg_iovlen = size_t(2 - idx);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    size_t left = size_t(w);
    // Advances past what was sent. With 21 and 100 bytes to send and 50 written, the head is
    // finished and 29 bytes of the body are gone, leaving 71. An empty body is passed over too,
    // since 0 >= 0.
    while (idx < 2 && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (idx < 2) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return true;
}

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;

int32_t GetLE32(const uint8_t* p) {
  // Widening to unsigned before the shifts keeps a high byte of 0x80 or more from overflowing a
  // signed int.
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Checks framing alone: the length prefix, the room available and the final zero byte. Five is the
// smallest document, a length and a terminator, and testing l < 5 first rejects negative lengths
// before the cast.
bool ValidDoc(const uint8_t* p, size_t avail, uint32_t* len) {
  if (avail < 5) return false;
  int32_t l = GetLE32(p);
  if (l < 5 || size_t(l) > avail || p[l - 1] != 0) return false;
  *len = uint32_t(l);
  return true;
}

}  // namespace

std::expected<void, std::string> Server::Impl::Listen(Member& m) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(m.port.load());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(m.port.load()) + ": " + e);
  }
  // With port 0 the kernel picks one, so the real port is read back and stored; a later Listen on
  // this member then asks for the same port.
  socklen_t al = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  m.port = ntohs(a.sin_port);
  m.listen_fd = fd;
  // Set before the thread starts, because AcceptLoop returns when it finds running false. The
  // thread keeps a reference to m, which must outlive it.
  m.running = true;
  m.acceptor = std::thread([this, &m] { AcceptLoop(m); });
  return {};
}

void Server::Impl::AcceptLoop(Member& m) {
  for (;;) {
    int fd = ::accept4(m.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!m.running) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors, accept4 would fail again at once; the pause avoids a busy loop while
      // connections close.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    scrivel::MutexLock l(m.mu);
    // Finished connections are reaped when a new one arrives. The join comes before the erase
    // because the thread may still be releasing the Conn's mutex after setting done.
    for (auto it = m.conns.begin(); it != m.conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = m.conns.erase(it);
      } else {
        ++it;
      }
    }
    // Stop may have cleared running since accept4 returned, so the new socket is closed instead of
    // being served.
    if (!m.running) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->id = next_conn_id++;
    c->authenticated = opts.user.empty();
    Conn* cp = c.get();
    // The thread gets the raw pointer, which stays valid when the unique_ptr moves into the list.
    c->thread = std::thread([this, &m, cp] { Serve(m, *cp); });
    m.conns.push_back(std::move(c));
  }
}

// The exchange makes a second call return at once. The acceptor is joined before the list is
// taken, so no connection can be added afterwards.
void Server::Impl::Stop(Member& m) {
  if (!m.running.exchange(false)) return;
  ::shutdown(m.listen_fd, SHUT_RDWR);
  if (m.acceptor.joinable()) m.acceptor.join();
  ::close(m.listen_fd);
  m.listen_fd = -1;
  std::list<std::unique_ptr<Conn>> conns;
  {
    scrivel::MutexLock l(m.mu);
    conns.swap(m.conns);
    m.cursors.clear();
  }
  // Order matters: shut the sockets down, wake threads waiting on the store, then join. The joins
  // run without m.mu, so a handler that needs it can still finish.
  for (auto& c : conns) c->Shutdown();
  WakeAll();
  for (auto& c : conns) c->thread.join();
}

// The listener stays open, so clients can reconnect. The Conn objects remain listed until
// AcceptLoop or Stop joins their threads.
void Server::Impl::Drop(Member& m) {
  {
    scrivel::MutexLock l(m.mu);
    for (auto& c : m.conns) c->Shutdown();
  }
  WakeAll();
}

void Server::Impl::WakeAll() {
  // Holding the store's mutex keeps the notification from falling between a waiter's check and its
  // sleep, provided the check is made under the same mutex.
  scrivel::MutexLock l(store.mu);
  store.Notify();
}

void Server::Impl::Serve(Member& m, Conn& c) {
  std::string msg;
  for (;;) {
    uint8_t head[16];
    if (!ReadFull(c.fd, head, 16)) break;
    int32_t len = GetLE32(head);
    int32_t request_id = GetLE32(head + 4);
    int32_t opcode = GetLE32(head + 12);
    // The length includes the 16-byte header, so a smaller value would wrap in the subtraction
    // below. The upper bound is checked before the buffer is resized.
    if (len < 16 || uint32_t(len) > kMaxMessage + 16 * 1024) break;
    msg.resize(size_t(len) - 16);
    if (!msg.empty() && !ReadFull(c.fd, msg.data(), msg.size())) break;
    const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
    Reply reply;
    bool legacy = false;
    if (opcode == kOpMsg) {
      reply = HandleMsg(m, c, p, msg.size());
    } else if (opcode == kOpQuery) {
      legacy = true;
      reply = HandleQuery(m, c, p, msg.size());
    } else {
      break;
    }
    if (reply.close || c.closing) break;
    if (reply.none) continue;
    std::string out(16, '\0');
    if (legacy) {
      AppendLE32(&out, 0);  // responseFlags
      AppendLE64(&out, 0);  // cursorID
      AppendLE32(&out, 0);  // startingFrom
      AppendLE32(&out, 1);  // numberReturned
    } else {
      AppendLE32(&out, 0);  // flagBits
      out.push_back('\0');  // section kind 0
    }
    // The total counts header and body: the prefix is 36 bytes for a legacy reply and 21 for
    // OP_MSG.
    PutLE32(&out, 0, uint32_t(out.size() + reply.body.size()));
    PutLE32(&out, 4, uint32_t(next_conn_id.load()));  // any id
    PutLE32(&out, 8, uint32_t(request_id));
    PutLE32(&out, 12, uint32_t(legacy ? kOpReply : kOpMsg));
    if (!WriteAll(c.fd, out, reply.body)) break;
    if (reply.body.capacity() > c.scratch.capacity()) c.scratch = std::move(reply.body);
  }
  // The descriptor is closed and set to -1 under c.mu, so a thread holding that mutex does not see
  // a closed number. done comes last, since it tells AcceptLoop that this thread can be joined.
  std::lock_guard l(c.mu);
  ::close(c.fd);
  c.fd = -1;
  c.done = true;
}

// Parses the sections into a Request whose documents point into the receive buffer, so they hold
// only until Serve reads the next message. Malformed framing closes the connection without a
// reply.
Reply Server::Impl::HandleMsg(Member& m, Conn& c, const uint8_t* p, size_t n) {
  if (n < 5) return Reply::Close();
  uint32_t flags = uint32_t(GetLE32(p));
  size_t end = n;
  // Bit 0 announces a 4-byte checksum at the end; it is cut off, not verified.
  if (flags & 1) {
    if (end < 4) return Reply::Close();
    end -= 4;
  }
  Request req;
  req.member = &m;
  req.conn = &c;
  bool have_body = false;
  size_t off = 4;
  while (off < end) {
    uint8_t kind = p[off++];
    if (kind == 0) {
      uint32_t l;
      if (!ValidDoc(p + off, end - off, &l)) return Reply::Close();
      req.body = {p + off, l};
      have_body = true;
      off += l;
    } else if (kind == 1) {
      if (end - off < 4) return Reply::Close();
      int32_t size = GetLE32(p + off);
      if (size < 5 || size_t(size) > end - off) return Reply::Close();
      size_t send = off + size_t(size);
      size_t q = off + 4;
      const char* ident = reinterpret_cast<const char*>(p + q);
      size_t il = strnlen(ident, send - q);
      // No terminator before the end of the section. Otherwise the documents start after the name
      // and must fill the section exactly.
      if (q + il >= send) return Reply::Close();
      std::string id(ident, il);
      q += il + 1;
      auto& docs = req.sequences[id];
      while (q < send) {
        uint32_t l;
        if (!ValidDoc(p + q, send - q, &l)) return Reply::Close();
        docs.push_back({p + q, l});
        q += l;
      }
      off = send;
    } else {
      return Reply::Close();
    }
  }
  if (!have_body) return Reply::Close();
  req.db = AsString(req.Get("$db")).value_or("admin");
  if (auto rp = req.Get("$readPreference"); rp && BSON_ITER_HOLDS_DOCUMENT(&*rp)) {
    auto mode = AsString(SubDocument(*rp).Get("mode"));
    req.secondary_ok = mode && *mode != "primary";
  }
  Reply r = Dispatch(req);
  // The command has still run; only the reply is dropped.
  if (flags & 2) r.none = true;  // moreToCome: the client expects no reply
  return r;
}

Reply Server::Impl::HandleQuery(Member& m, Conn& c, const uint8_t* p, size_t n) {
  if (n < 4) return Reply::Close();
  int32_t flags = GetLE32(p);
  const char* ns = reinterpret_cast<const char*>(p + 4);
  size_t nl = strnlen(ns, n - 4);
  // Flags, the name with its zero byte, then two 4-byte integers that are skipped. If the name has
  // no terminator, nl is n - 4 and off becomes n + 9, which the next test rejects.
  size_t off = 4 + nl + 1 + 8;
  if (off > n) return Reply::Close();
  uint32_t l;
  if (!ValidDoc(p + off, n - off, &l)) return Reply::Close();
  std::string full(ns, nl);
  // Only command namespaces are served: "admin.$cmd" passes and gives the database "admin".
  if (full.size() < 5 || full.substr(full.size() - 5) != ".$cmd") return Reply::Close();
  Request req;
  req.member = &m;
  req.conn = &c;
  req.legacy = true;
  req.db = full.substr(0, full.size() - 5);
  req.body = {p + off, l};
  req.secondary_ok = (flags & 4) != 0;
  // The read preference sits beside $query in the wrapper, so it has to be read before body is
  // narrowed to the inner document.
  if (auto q = req.Get("$query"); q && BSON_ITER_HOLDS_DOCUMENT(&*q)) {
    if (auto rp = req.Get("$readPreference"); rp && BSON_ITER_HOLDS_DOCUMENT(&*rp)) {
      auto mode = AsString(SubDocument(*rp).Get("mode"));
      req.secondary_ok = req.secondary_ok || (mode && *mode != "primary");
    }
    req.body = SubDocument(*q);
  }
  return Dispatch(req);
}

void Server::DropConnections() {
  for (auto& m : impl_->members) impl_->Drop(*m);
}

// A negative index turns into a huge size_t, so at() throws for it as it does for one past the
// end.
void Server::DropConnections(int member) { impl_->Drop(*impl_->members.at(size_t(member))); }

int64_t Server::OpenConnections() const {
  int64_t n = 0;
  for (auto& m : impl_->members) {
    scrivel::MutexLock l(m->mu);
    // Finished connections can stay listed until they are reaped, so done is checked rather than
    // taking the list's size.
    for (auto& c : m->conns) n += c->done ? 0 : 1;
  }
  return n;
}

}  // namespace vexno_test
