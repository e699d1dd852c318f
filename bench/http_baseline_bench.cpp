// The baseline for the server benchmarks: the same HTTP library with the same thread pool and
// keep-alive settings as `vrk serve`, answering GET /api/health with a constant. Whatever `vrk
// serve` costs beyond this is our own router, guard, envelope and logging.
//
//   http_baseline_bench <port>
#include <httplib.h>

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
  if (!http.listen("127.0.0.1", std::atoi(argv[1]))) return 1;
  return 0;
}
