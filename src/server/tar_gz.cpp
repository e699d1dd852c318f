/*
 * Streams a tar archive through gzip compression into a callback. For each file, call File, then
 * Content until the promised size is reached, then EndFile; Folder stands alone, and Finish comes
 * last. Headers, content and padding all pass through put into deflateAll, which hands the
 * compressed bytes on. The shared flag ok_ never turns true again after a failure, so one error
 * ends the archive.
 */
#include "server/tar_gz.h"

#include <algorithm>
#include <cstring>

namespace vrk::server {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kOutBuffer = 64 * 1024;

// `value` in octal, zero-padded to fill `width - 1` digits and a NUL; false when it does not fit.
bool octal(char* field, size_t width, uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  // A 12-byte field holds 11 digits, up to 8589934591, one byte short of 8 GiB. On false the field
  // is untouched.
  if (digits.size() > width - 1) return false;
  std::memset(field, '0', width - 1 - digits.size());
  std::memcpy(field + width - 1 - digits.size(), digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // space, '=', line feed
  // Adding the length's own digits can lengthen it, so the loop repeats until it settles. For
  // "path" with a 120-byte value, body is 127: 128 becomes 130, and 3 + 127 = 130 holds.
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

TarGzWriter::TarGzWriter(BodyWriter write, int level) : write_(std::move(write)) {
  // 15 + 16: a gzip wrapper around the deflate stream.
  ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  out_.resize(kOutBuffer);
}

// Only frees the compressor; without Finish() the output has no closing blocks or trailer.
TarGzWriter::~TarGzWriter() { deflateEnd(&z_); }

bool TarGzWriter::deflateAll(int flush) {
  while (ok_) {
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return ok_ = false;
    const size_t have = out_.size() - z_.avail_out;
    if (have > 0 && !write_(std::string_view(out_.data(), have))) return ok_ = false;
    // Done once deflate leaves room in the buffer (and, when finishing, says the stream ended).
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_out != 0 && z_.avail_in == 0)) break;
  }
  return ok_;
}

bool TarGzWriter::put(std::string_view data) {
  if (!ok_) return false;
  while (!data.empty()) {
    // avail_in is a 32-bit count in zlib, so larger data is fed in pieces of at most 1 GiB.
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(n);
    if (!deflateAll(Z_NO_FLUSH)) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool TarGzWriter::header(std::string_view name, char type, uint64_t size, unsigned mode,
                         int64_t mtime) {
  // Refuses a new entry while the previous file still lacks content, since a reader would take
  // this header for file data.
  if (!ok_ || left_ != 0) return ok_ = false;
  std::string pax;
  // ustar keeps a name of up to 100 bytes, or 255 split at a "/" into a prefix and a name.
  std::string_view shortName = name, prefix;
  if (name.size() > 100) {
    // Position 155 is the last one that leaves a prefix of at most 155 bytes. A 120-byte folder
    // name has its closing "/" found first, which leaves an empty name, so it goes to a pax
    // record.
    const size_t cut = name.size() > 256 ? std::string_view::npos : name.rfind('/', 155);
    if (cut != std::string_view::npos && cut > 0 && name.size() - cut - 1 <= 100 && name.size() - cut - 1 > 0) {
      prefix = name.substr(0, cut);
      shortName = name.substr(cut + 1);
    } else {
      pax += paxRecord("path", name);
      shortName = name.substr(0, 100);
    }
  }
  char block[kBlock];
  std::memset(block, 0, sizeof block);
  if (!octal(block + 124, 12, size)) {
    pax += paxRecord("size", std::to_string(size));
    octal(block + 124, 12, 0);
  }
  if (!pax.empty()) {
    char ext[kBlock];
    std::memset(ext, 0, sizeof ext);
    std::memcpy(ext, "pax-header", 10);
    octal(ext + 100, 8, 0644);
    octal(ext + 108, 8, 0);
    octal(ext + 116, 8, 0);
    // The true length must be stored before the records are padded; 130 bytes of records then take
    // up one block of 512.
    octal(ext + 124, 12, pax.size());
    octal(ext + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
    ext[156] = 'x';
    std::memcpy(ext + 257, "ustar", 6);
    std::memcpy(ext + 263, "00", 2);
    std::memset(ext + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : ext) sum += c;
    octal(ext + 148, 7, sum);
    ext[155] = ' ';
    pax.resize((pax.size() + kBlock - 1) / kBlock * kBlock, '\0');
    if (!put(std::string_view(ext, kBlock)) || !put(pax)) return false;
  }
  // An empty view may have no data pointer at all, which memcpy must never be given.
  if (!shortName.empty()) std::memcpy(block, shortName.data(), shortName.size());
  octal(block + 100, 8, mode & 07777);
  octal(block + 108, 8, 0);
  octal(block + 116, 8, 0);
  octal(block + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  block[156] = type;
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  if (!prefix.empty()) std::memcpy(block + 345, prefix.data(), prefix.size());
  // The checksum is defined with its own field read as spaces, so this must follow all other
  // fields. The largest sum, 512 * 255, is 377000 in octal and fits the six digits.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  octal(block + 148, 7, sum);
  block[155] = ' ';
  return put(std::string_view(block, kBlock));
}

bool TarGzWriter::Folder(std::string_view name, unsigned mode, int64_t mtime) {
  std::string n(name);
  if (n.empty() || n.back() != '/') n += '/';
  return header(n, '5', 0, mode, mtime);
}

bool TarGzWriter::File(std::string_view name, uint64_t size, unsigned mode, int64_t mtime) {
  if (!header(name, '0', size, mode, mtime)) return false;
  left_ = size;
  written_ = 0;
  return true;
}

bool TarGzWriter::Content(std::string_view data) {
  // Also refuses data when no file is open, because left_ is 0 then.
  if (data.size() > left_) return ok_ = false;  // more than the header promised
  left_ -= data.size();
  written_ += data.size();
  return put(data);
}

bool TarGzWriter::EndFile() {
  if (left_ != 0) return ok_ = false;
  static const char zeros[kBlock] = {};
  // 1000 bytes fill one block and 488 of the next, giving 24 of padding; the outer modulo makes it
  // 0 for a full block or an empty file.
  const size_t pad = (kBlock - written_ % kBlock) % kBlock;
  written_ = 0;
  return put(std::string_view(zeros, pad));
}

bool TarGzWriter::Finish() {
  static const char zeros[2 * kBlock] = {};
  if (left_ != 0 || !put(std::string_view(zeros, sizeof zeros))) return ok_ = false;
  // put has consumed all input by now, so this call only drains the compressor and ends the
  // stream.
  z_.next_in = nullptr;
  z_.avail_in = 0;
  return deflateAll(Z_FINISH);
}

}  // namespace vrk::server
