// The connections of `vrk serve`. The HTTP library gives every open connection a thread of its
// pool for as long as the connection lives, so a few dozen clients that trickle their request
// head (or keep an idle connection open) stop the server for everyone. Here one event loop holds
// every connection while it is idle or still sending its head, with deadlines for both; a pool
// thread is taken only once a whole request head has arrived, and only until its reply is out.
// The library still parses every request and writes every reply: the loop only finds the blank
// line that ends a head, and the stream it gives the library reads the bytes the loop gathered
// before the socket itself, with a deadline for the rest of the request (its body).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vrk::server {

class HttpLoop : public httplib::Server {
 public:
  struct Limits {
    size_t maxConnections = 4096;  // also bounded by the open-file limit
    size_t threads = 64;           // requests served at once
    size_t maxHead = 16 << 10;     // a request line and headers larger than this are refused
    size_t maxBufferedBody = 16 << 10;  // bodies up to this size arrive whole before a thread
    std::chrono::milliseconds headTimeout{10000};     // from the first byte to the blank line
                                                      // (and a small body with it)
    std::chrono::milliseconds idleTimeout{5000};      // between requests on one connection
    std::chrono::milliseconds requestTimeout{10000};  // reading the rest of a request (its body)
    std::chrono::milliseconds writeTimeout{15000};    // without any progress writing a reply
  };

  explicit HttpLoop(Limits limits);
  ~HttpLoop() override;

  // Binds host:port (SO_REUSEADDR, never SO_REUSEPORT) and listens with the system's largest
  // queue. The failing step ("bind: address already in use") on failure.
  std::optional<std::string> Listen(const std::string& host, int port);
  // Serves until Shutdown: the requests in progress finish, then every connection is closed.
  // False when the loop itself failed.
  bool Serve();
  // Thread-safe, also before Serve has started.
  void Shutdown();

  // For a handler on a pool thread: close the connection after this reply (its body was left
  // unread, or refused part way).
  static void CloseAfterReply();
  // For a handler on a pool thread: true when reading the request ran past its deadline.
  static bool RequestTimedOut();

 private:
  struct Conn;
  struct State;
  class ConnStream;
  void work(Conn* c);
  std::unique_ptr<State> state_;
};

}  // namespace vrk::server
