/*
 * Computes SHA-256 digests with libcrypto, as lower-case hex. Data goes in through any number of
 * Update calls, and the first HexDigest closes the context and stores the text that later calls
 * return. Both free functions run on this class, the file one feeding it a block at a time.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "base/fs.h"

namespace vrk {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  std::string hex;  // the digest once finished
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Only allocation can fail here; there is no sensible way to go on without a digest.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) {
  if (impl_->finished || data.empty()) return;
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  if (impl_->finished) return impl_->hex;  // later calls repeat the digest
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The context can be finalized only once, hence the flag set next and the stored text.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  impl_->finished = true;
  impl_->hex.reserve(len * 2);
  // Two digits per byte, high half first: 0xaf gives "af", and the 32-byte digest gives 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    impl_->hex.push_back(hex[md[i] >> 4]);
    impl_->hex.push_back(hex[md[i] & 0xF]);
  }
  return impl_->hex;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    return Fail("open " + path + ": " + ErrnoText(err),
                err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
  }
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the n bytes received are hashed.
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.HexDigest();
}

}  // namespace vrk
