/*
 * Appends one text line per event to the server log. Open settles the path and opens the file;
 * Event formats its line before taking mu_, then writes and flushes while holding it, so lines
 * from several threads do not mix. Close takes the same mutex, and events that come later are
 * dropped silently.
 */
#include "server/server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "setup/app_paths.h"

namespace vrk::server {

namespace {

std::string forwardSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace

// Falls back to a path relative to the working directory when the default paths fail or name no
// server log.
std::string DefaultServerLogPath() {
  Result<setup::Paths> paths = setup::DefaultPaths();
  if (paths && !paths->ServerLog.empty()) return paths->ServerLog;
  return JoinPath(JoinPath(JoinPath(".mirvek-ci", "server"), "logs"), "ui-server.log");
}

Result<std::unique_ptr<ServerLog>> ServerLog::Open(std::string path, bool debug, bool toFile) {
  std::unique_ptr<ServerLog> log(new ServerLog());
  if (path.empty()) path = DefaultServerLogPath();
  log->path_ = path;
  log->display_ = forwardSlashes(path);
  log->debug_ = debug;
  // The paths and the debug flag are set by now, so they can be read even when no file is opened.
  if (!toFile) return log;
  if (Status made = MakeDirs(DirName(path)); !made) return Fail(made.error());
  // O_APPEND keeps the lines of earlier runs; O_CLOEXEC keeps the descriptor out of programs this
  // process executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  log->file_ = ::fdopen(fd, "a");
  if (log->file_ == nullptr) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail("open " + path + ": " + ErrnoText(err));
  }
  return log;
}

ServerLog::~ServerLog() { Close(); }

void ServerLog::Close() {
  std::lock_guard lock(mu_);
  // The destructor calls Close again after an explicit one; the stream must be closed just once.
  if (closed_) return;
  closed_ = true;
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

std::string ServerLog::FormatEvent(std::chrono::system_clock::time_point now,
                                   std::string_view name, std::initializer_list<LogField> fields) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The reentrant form, since events are formatted outside the mutex.
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = stamp;
  line += " event=";
  line += name;
  for (const LogField& f : fields) {
    line.push_back(' ');
    line += f.key;
    line.push_back('=');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Booleans stay bare and other values are quoted: true gives key=true, the integer 3
          // gives key="3".
          if constexpr (std::is_same_v<T, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            line += Quote(std::to_string(v));
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            line += Quote(FormatDuration(v));
          } else {
            line += Quote(v);
          }
        },
        f.value.v);
  }
  line.push_back('\n');
  return line;
}

void ServerLog::Event(std::string_view name, std::initializer_list<LogField> fields) {
  const std::string line = FormatEvent(std::chrono::system_clock::now(), name, fields);
  std::lock_guard lock(mu_);
  if (closed_ || file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  // Hands the line to the system at once, so it outlives a crash of this process.
  std::fflush(file_);
}

}  // namespace vrk::server
