// The server event log: one line per event, "<time> event=<name> key="value" ...", appended to a
// file that every request and background run shares. Lines from concurrent tasks never mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace vrk::server {

// One value of an event line. Texts, errors (by message), durations (short human form, e.g.
// "1.5s") and integers are written quoted with escapes; booleans bare.
struct LogValue {
  std::variant<std::string, bool, int64_t, std::chrono::nanoseconds> v;
  LogValue(std::string s) : v(std::move(s)) {}
  LogValue(std::string_view s) : v(std::string(s)) {}
  LogValue(const char* s) : v(std::string(s)) {}
  LogValue(const Error& e) : v(e.message()) {}
  LogValue(bool b) : v(b) {}
  LogValue(int i) : v(int64_t{i}) {}
  LogValue(int64_t i) : v(i) {}
  LogValue(size_t i) : v(static_cast<int64_t>(i)) {}
  template <class R, class P>
  LogValue(std::chrono::duration<R, P> d)
      : v(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

struct LogField {
  std::string key;
  LogValue value;
};

class ServerLog {
 public:
  // An empty path means the default server log path. With `toFile` the folder is created (0755)
  // and the file opened for appending (0644 when created).
  static Result<std::unique_ptr<ServerLog>> Open(std::string path, bool debug, bool toFile);
  ~ServerLog();

  // Writes one event line; nothing when closed or without a file.
  void Event(std::string_view name, std::initializer_list<LogField> fields = {});
  // Idempotent.
  void Close();
  // The path with forward slashes, for console output and replies.
  const std::string& DisplayPath() const { return display_; }
  const std::string& Path() const { return path_; }
  bool Debug() const { return debug_; }
  bool HasFile() const { return file_ != nullptr; }

  // The line Event would write at `now` (exposed for tests).
  static std::string FormatEvent(std::chrono::system_clock::time_point now, std::string_view name,
                                 std::initializer_list<LogField> fields);

 private:
  ServerLog() = default;
  std::mutex mu_;
  std::string path_;
  std::string display_;
  bool debug_ = false;
  std::FILE* file_ = nullptr;
  bool closed_ = false;
};

// The default server log path: the application paths' ServerLog, else
// ".mirvek-ci/server/logs/ui-server.log".
std::string DefaultServerLogPath();

}  // namespace vrk::server
