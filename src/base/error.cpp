/*
 * Builds wrapped errors and searches them by kind: each wrapper owns its cause through a shared
 * pointer to const, and Find follows those pointers from the outermost error inwards.
 */
#include "base/error.h"

namespace vrk {

Error Error::Wrap(std::string message, Error cause, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithContext(const std::string& prefix, Error cause) {
  // The text is built before the cause is moved from, since afterwards its message would be gone.
  std::string msg = prefix + ": " + cause.message();
  return Wrap(std::move(msg), std::move(cause));
}

Error Error::Quiet(Error cause) {
  std::string msg = cause.message();
  return Wrap(std::move(msg), std::move(cause), ErrorKind::Quiet);
}

Error Error::Coded(int status, std::string code, std::string message) {
  Error e(std::move(message), ErrorKind::Coded);
  e.status = status;
  e.code = std::move(code);
  return e;
}

const Error* Error::Find(ErrorKind kind) const {
  // The returned pointer refers into this error's own chain.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

bool Error::Is(ErrorKind kind) const { return Find(kind) != nullptr; }

}  // namespace vrk
