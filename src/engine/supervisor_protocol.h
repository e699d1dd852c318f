// What the process supervisor (src/supervisor) and this program tell each other over the control
// socket, and the descriptor numbers the supervisor finds things on.
//
// This program sends a request per command: a RequestHeader carrying two descriptors (the
// output pipe's write end and the start-error pipe's write end), then `size` bytes of
// NUL-terminated strings: the directory ("" to stay), the program path, `argc` arguments and
// `envc` "NAME=value" entries. Every request is answered with kStarted or kRefused; kStarted is
// written by the command's own process between fork and exec, so it arrives before anything the
// command does. Then the supervisor reports kExited when the command's main process ends and
// kEmpty once nothing at all is left running below it. Records are small and fixed, each written
// whole.
//
// A command that cannot enter its directory or be executed writes a Record to the start-error
// pipe before it exits; the pipe closes without a record when the exec succeeds.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

namespace vrk::engine::supervisor {

struct Record {
  int32_t kind = 0;
  int32_t value = 0;
};

// Reads one whole record; false at the end of the stream or on an error.
inline bool ReadRecord(int fd, Record& r) {
  char* p = reinterpret_cast<char*>(&r);
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fd, p + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

constexpr uint32_t kRequestMagic = 0x76726b31;  // "vrk1"

struct RequestHeader {
  uint32_t magic = kRequestMagic;
  uint32_t argc = 0;
  uint32_t envc = 0;
  uint32_t size = 0;
};

// Requests larger than this are refused (E2BIG), like an exec would refuse them.
constexpr uint32_t kMaxRequestSize = 64u << 20;

// On the control socket, from the supervisor.
constexpr int32_t kStarted = 1;  // value: pid of the command
constexpr int32_t kExited = 2;   // value: wait status of the command
constexpr int32_t kEmpty = 3;    // nothing is left below the supervisor
constexpr int32_t kRefused = 4;  // value: errno; the command was not started

// On the start-error pipe, from the command before its exec; value: errno.
constexpr int32_t kFailChdir = 2;
constexpr int32_t kFailExec = 3;

// The control socket inside the supervisor; 0, 1 and 2 are /dev/null.
constexpr int kControlFd = 3;

}  // namespace vrk::engine::supervisor
