// The baseline for the server benchmarks: the same HTTP library with the same thread pool,
// keep-alive settings and listen queue as `vrk serve`, answering GET /api/health with a constant.
// Whatever `vrk serve` costs beyond this is our own router, guard, envelope and logging.
//
//   http_baseline_bench <port>
#include <httplib.h>
#include <sys/socket.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: http_baseline_bench <port>\n";
    return 2;
  }
  httplib::Server http;
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http.set_keep_alive_timeout(2);
  http.set_tcp_nodelay(true);
  http.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content("{\"ok\":true,\"data\":{\"status\":\"ok\"}}\n", "application/json");
  });
  int listener = -1;
  http.set_socket_options([&listener](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = sock;
  });
  if (!http.bind_to_port("127.0.0.1", std::atoi(argv[1]))) return 1;
  ::listen(listener, SOMAXCONN);  // the same listen queue as vrk serve
  return http.listen_after_bind() ? 0 : 1;
}
