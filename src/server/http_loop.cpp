#include "server/http_loop.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace vrk::server {

namespace {

using Clock = std::chrono::steady_clock;

// A reply for a head that never ends within the size limit; the library never sees it.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A connection closed after a refusal (a body too large) first reads and drops what the client is
// still sending, for a moment: closing with unread bytes resets the connection, and a client
// still writing its body would lose the reply that explains the refusal.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8u << 20;
// Files the server needs besides its connections: logs, run records, the processes of runs.
constexpr rlim_t kSpareFiles = 256;

// Lets this process hold as many connections as the system allows it (the soft limit is often
// 1024, far below the hard one); the connection cap is what is left after the spare files.
size_t raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return lim.rlim_cur > 2 * kSpareFiles ? static_cast<size_t>(lim.rlim_cur - kSpareFiles)
                                        : static_cast<size_t>(lim.rlim_cur / 2);
}

int msUntil(Clock::time_point t) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1000000));
}

// Waits until fd is ready for `events` or `deadline`; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::pair<std::string, int> endpoint(const sockaddr_storage& a) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "0";
  const socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  return {host, std::atoi(port)};
}

// The bytes a request needs before a thread takes it, given the end of its head: the head, and
// with it a small body whose length the head declares, so a body trickled byte by byte waits
// here, without a thread. A chunked body, a larger one, or a client waiting for "100 Continue"
// goes to a thread at once (and reads the rest there, within the request's deadline). Only the
// few header names this needs are looked at; the library parses the request.
size_t wanted(std::string_view head, size_t maxBody) {
  size_t length = 0;
  size_t pos = head.find("\r\n");  // past the request line
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t from = pos + 2;
    pos = head.find("\r\n", from);
    const std::string_view line = head.substr(from, pos == std::string_view::npos ? head.npos : pos - from);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "transfer-encoding" || name == "expect") return head.size();
    if (name != "content-length") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || end != value.data() + value.size() || length > maxBody) {
      return head.size();
    }
  }
  return head.size() + length;
}

struct Current {
  bool closeAfter = false;
  bool timedOut = false;
};
thread_local Current* tlCurrent = nullptr;

}  // namespace

struct HttpLoop::Conn {
  int fd = -1;
  std::string buf;      // bytes read and not yet given to the library
  size_t scanned = 0;   // how far buf was searched for the end of a head
  size_t need = 0;      // once the head is whole: the bytes to gather before a thread takes it
  Clock::time_point deadline;
  bool inTimers = false;
  bool busy = false;    // a pool thread has it; the loop leaves it alone
  size_t requests = 0;
  size_t draining = 0;  // closing: the bytes discarded so far, plus one
};

struct HttpLoop::State {
  Limits limits;
  int listenFd = -1;
  int epollFd = -1;
  int wakeFd = -1;
  size_t cap = 0;
  std::atomic<bool> stopping{false};
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::set<std::pair<Clock::time_point, int>> timers;  // deadlines of the connections not busy
  std::unique_ptr<httplib::ThreadPool> pool;
  std::mutex mu;  // guards `returned`
  std::deque<std::pair<Conn*, bool>> returned;  // from the pool: the connection, keep it open

  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  void setDeadline(Conn& c, Clock::time_point t) {
    if (c.inTimers) timers.erase({c.deadline, c.fd});
    c.deadline = t;
    timers.insert({t, c.fd});
    c.inTimers = true;
  }
  void close(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    if (c.inTimers) timers.erase({c.deadline, c.fd});
    if (!c.busy) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(it);
  }
  // Makes room by closing the waiting connection nearest its deadline; false when every
  // connection is in a request.
  bool evictOne() {
    if (timers.empty()) return false;
    close(timers.begin()->second);
    return true;
  }
};

// The connection as the library reads and writes it: the bytes the loop already gathered come
// first, then the socket, within the request's deadline.
class HttpLoop::ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, Current& cur, Clock::time_point readDeadline,
             std::chrono::milliseconds writeTimeout)
      : c_(c), cur_(cur), readDeadline_(readDeadline), writeTimeout_(writeTimeout) {}
  ~ConnStream() override { c_.buf.erase(0, pos_); }

  bool is_readable() const override {
    return pos_ < c_.buf.size() || waitFor(c_.fd, POLLIN, readDeadline_);
  }
  bool is_writable() const override {
    return waitFor(c_.fd, POLLOUT, Clock::now() + writeTimeout_);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < c_.buf.size()) {
      const size_t n = std::min(size, c_.buf.size() - pos_);
      std::memcpy(ptr, c_.buf.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    while (true) {
      const ssize_t n = ::recv(c_.fd, ptr, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(c_.fd, POLLIN, readDeadline_)) {
        cur_.timedOut = Clock::now() >= readDeadline_;
        return -1;
      }
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          waitFor(c_.fd, POLLOUT, Clock::now() + writeTimeout_)) {
        continue;
      }
      return -1;  // the client went away or stopped reading
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      std::tie(ip, port) = endpoint(a);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      std::tie(ip, port) = endpoint(a);
    }
  }
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
  Current& cur_;
  size_t pos_ = 0;
  Clock::time_point readDeadline_;
  std::chrono::milliseconds writeTimeout_;
};

HttpLoop::HttpLoop(Limits limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HttpLoop::~HttpLoop() {
  State& s = *state_;
  if (s.pool) s.pool->shutdown();
  for (auto& [fd, c] : s.conns) ::close(fd);
  if (s.listenFd >= 0) ::close(s.listenFd);
  if (s.epollFd >= 0) ::close(s.epollFd);
  if (s.wakeFd >= 0) ::close(s.wakeFd);
}

std::optional<std::string> HttpLoop::Listen(const std::string& host, int port) {
  State& s = *state_;
  s.cap = std::min(s.limits.maxConnections, raiseFileLimit());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    return std::string("lookup ") + host + ": " + gai_strerror(rc);
  }
  std::optional<std::string> failure;
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          res->ai_protocol);
  if (fd < 0) {
    failure = std::string("socket: ") + std::strerror(errno);
  } else {
    // SO_REUSEADDR alone: a restart binds at once while connections of a killed server are
    // still closing, and a second server can never share the port (as SO_REUSEPORT allows).
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6) {
      int zero = 0;  // "::" takes IPv4 clients too
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      failure = std::string("bind: ") + std::strerror(errno);
    } else if (::listen(fd, SOMAXCONN) != 0) {
      failure = std::string("listen: ") + std::strerror(errno);
    }
    if (failure) ::close(fd);
    else s.listenFd = fd;
    // The library streams a reply only while its own listening socket is set (it takes an unset
    // one for a stop in progress).
    if (!failure) svr_sock_ = fd;
  }
  freeaddrinfo(res);
  return failure;
}

void HttpLoop::Shutdown() {
  state_->stopping.store(true);
  state_->wake();
}

void HttpLoop::CloseAfterReply() {
  if (tlCurrent != nullptr) tlCurrent->closeAfter = true;
}

bool HttpLoop::RequestTimedOut() { return tlCurrent != nullptr && tlCurrent->timedOut; }

void HttpLoop::work(Conn* c) {
  State& s = *state_;
  Current cur;
  tlCurrent = &cur;
  bool keep = false;
  try {
    ++c->requests;
    const bool last = s.stopping.load() || c->requests >= keep_alive_max_count_;
    bool closed = false;
    ConnStream strm(*c, cur, Clock::now() + s.limits.requestTimeout, s.limits.writeTimeout);
    const bool ok = process_request(strm, last, closed, {});
    keep = ok && !closed && !last && !cur.closeAfter && !cur.timedOut;
  } catch (...) {
    keep = false;
  }
  tlCurrent = nullptr;
  {
    std::lock_guard lock(s.mu);
    s.returned.emplace_back(c, keep);
  }
  s.wake();
}

bool HttpLoop::Serve() {
  State& s = *state_;
  if (s.listenFd < 0 || s.wakeFd < 0) return false;
  s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (s.epollFd < 0) return false;
  auto watch = [&s](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    return epoll_ctl(s.epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!watch(s.listenFd) || !watch(s.wakeFd)) return false;
  s.pool = std::make_unique<httplib::ThreadPool>(s.limits.threads);

  auto dispatch = [this, &s](Conn& c) {
    if (c.inTimers) s.timers.erase({c.deadline, c.fd});
    c.inTimers = false;
    epoll_ctl(s.epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.busy = true;
    Conn* p = &c;
    s.pool->enqueue([this, p] { work(p); });
  };
  // True when the gathered bytes hold what the next request needs to be served at once.
  auto ready = [&s](Conn& c) {
    if (c.need == 0) {
      const size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
      const size_t end = c.buf.find("\r\n\r\n", from);
      c.scanned = c.buf.size();
      if (end == std::string::npos) return false;
      c.need = wanted(std::string_view(c.buf).substr(0, end + 4), s.limits.maxBufferedBody);
    }
    return c.buf.size() >= c.need;
  };
  auto readable = [&](Conn& c) {
    char chunk[16384];
    while (true) {
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (c.draining > 0 && n > 0) {
        c.draining += static_cast<size_t>(n);
        if (c.draining > kLingerBytes) return s.close(c.fd);
        continue;
      }
      if (n == 0) return s.close(c.fd);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return s.close(c.fd);
      }
      // The first byte of a request: from now its head must be whole within the head timeout,
      // however slowly the rest trickles in.
      if (c.buf.empty()) s.setDeadline(c, Clock::now() + s.limits.headTimeout);
      c.buf.append(chunk, static_cast<size_t>(n));
      if (ready(c)) return dispatch(c);
      if (c.need == 0 && c.buf.size() > s.limits.maxHead) {
        (void)!::send(c.fd, kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_NOSIGNAL);
        return s.close(c.fd);
      }
    }
  };
  auto acceptAll = [&] {
    while (true) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      const int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&a), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && s.evictOne()) continue;
        return;
      }
      if (s.conns.size() >= s.cap && !s.evictOne()) {
        ::close(fd);
        continue;
      }
      // A reply goes out in two writes (head, body); without this the second waits for the
      // client's delayed acknowledgement, some 40 ms on every keep-alive request.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      Conn& ref = *c;
      s.conns.emplace(fd, std::move(c));
      if (!watch(fd)) {
        s.close(fd);
        continue;
      }
      s.setDeadline(ref, Clock::now() + s.limits.headTimeout);
    }
  };
  auto takeReturned = [&] {
    uint64_t count = 0;
    (void)!::read(s.wakeFd, &count, sizeof count);
    std::deque<std::pair<Conn*, bool>> back;
    {
      std::lock_guard lock(s.mu);
      back.swap(s.returned);
    }
    for (auto [c, keep] : back) {
      c->busy = false;
      if (s.stopping.load()) {
        s.close(c->fd);
        continue;
      }
      if (!keep) {
        ::shutdown(c->fd, SHUT_WR);
        c->draining = 1;
        c->buf.clear();
        if (!watch(c->fd)) s.close(c->fd);
        else s.setDeadline(*c, Clock::now() + kLinger);
        continue;
      }
      c->scanned = 0;
      c->need = 0;
      // A pipelined request may already be waiting whole in the buffer.
      if (!c->buf.empty() && ready(*c)) {
        dispatch(*c);
        continue;
      }
      if (!watch(c->fd)) {
        s.close(c->fd);
        continue;
      }
      s.setDeadline(*c, Clock::now() + (c->buf.empty() ? s.limits.idleTimeout
                                                        : s.limits.headTimeout));
    }
  };

  bool ok = true;
  epoll_event events[256];
  while (!s.stopping.load()) {
    const int wait = s.timers.empty() ? 1000 : std::min(1000, msUntil(s.timers.begin()->first));
    const int n = epoll_wait(s.epollFd, events, 256, wait);
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == s.listenFd) {
        acceptAll();
      } else if (fd == s.wakeFd) {
        takeReturned();
      } else if (auto it = s.conns.find(fd); it != s.conns.end() && !it->second->busy) {
        readable(*it->second);
      }
    }
    const auto now = Clock::now();
    while (!s.timers.empty() && s.timers.begin()->first <= now) s.close(s.timers.begin()->second);
  }
  // No new connection; the requests in progress (and those already queued) finish, then
  // every connection closes.
  // As the library's own stop does: replies still streaming end here.
  svr_sock_ = INVALID_SOCKET;
  ::close(s.listenFd);
  s.listenFd = -1;
  s.pool->shutdown();
  s.pool.reset();
  {
    std::lock_guard lock(s.mu);
    s.returned.clear();
  }
  for (auto& [fd, c] : s.conns) c->busy = false;
  while (!s.conns.empty()) s.close(s.conns.begin()->first);
  return ok;
}

}  // namespace vrk::server
