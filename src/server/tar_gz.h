// A .tar.gz written as it is produced: entries go through deflate into the reply piece by piece,
// so an archive of any size needs only the compressor's state and one buffer of memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "server/frame.h"

namespace vrk::server {

class TarGzWriter {
 public:
  // Pieces go to `write`; false from it (the client went away) fails every later call.
  // `level` is deflate's (1 is fastest).
  explicit TarGzWriter(BodyWriter write, int level = 1);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // An entry's header: a folder ("name/") or a regular file of `size` bytes whose content must
  // follow through Content() before the next entry. Names of any length (and sizes past the
  // classic 8 GiB) are carried by a pax extended header.
  bool Folder(std::string_view name, unsigned mode, int64_t mtime);
  bool File(std::string_view name, uint64_t size, unsigned mode, int64_t mtime);
  // Part of the current file's content.
  bool Content(std::string_view data);
  // Pads the current file to a whole block; false when less content came than its header said.
  bool EndFile();
  // The two closing blocks and the gzip trailer.
  bool Finish();

 private:
  bool header(std::string_view name, char type, uint64_t size, unsigned mode, int64_t mtime);
  bool put(std::string_view data);
  bool deflateAll(int flush);

  BodyWriter write_;
  z_stream z_{};
  bool ok_ = false;
  std::string out_;
  uint64_t left_ = 0;     // content still owed to the current file
  uint64_t written_ = 0;  // content given to the current file
};

}  // namespace vrk::server
