// SHA-256 digests (hardware-accelerated through libcrypto).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrk {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // Lower-case hex digest; the object is finished afterwards (further updates are ignored and
  // later calls return the same digest).
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);
// Digest of a file's content, streamed.
Result<std::string> Sha256File(const std::string& path);

}  // namespace vrk
