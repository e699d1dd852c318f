// Errors are values. An Error carries a one-line message (validation summaries may span lines),
// a kind, and optionally the error it wraps, so callers can recognise a cancellation or a missing
// file through any amount of wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vrk {

enum class ErrorKind {
  Generic,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
  NotExist,          // a file or folder that does not exist
  Quiet,             // already reported on standard output; only the exit status must show it
  Usage,             // a command's usage error ("usage: vrk ...")
  Help,              // a flag set saw -h/-help/--help without such a flag defined
  Validation,        // a list of validation messages (see `messages`)
  Coded,             // an error with a machine code and an HTTP status (server replies)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  // An error whose message is `message` (usually "<context>: " + cause.message()) and which
  // wraps `cause`.
  static Error Wrap(std::string message, Error cause, ErrorKind kind = ErrorKind::Generic);
  // "<prefix>: <cause message>", wrapping the cause.
  static Error WithContext(const std::string& prefix, Error cause);
  // An error that wraps `cause` and keeps its message; the command frame prints nothing for it.
  static Error Quiet(Error cause);
  static Error Canceled() { return Error("context canceled", ErrorKind::Canceled); }
  static Error DeadlineExceeded() {
    return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }
  // A coded error for the server envelope: machine code and HTTP status.
  static Error Coded(int status, std::string code, std::string message);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;
  // The first error in the wrap chain with the kind, or nullptr.
  const Error* Find(ErrorKind kind) const;

  // Payloads for particular kinds.
  std::vector<std::string> messages;  // Validation: the individual messages
  std::string code;                   // Coded: machine code
  int status = 0;                     // Coded: HTTP status
  int exitStatus = 0;                 // Quiet: the process's exit status (1 when 0)

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

}  // namespace vrk
