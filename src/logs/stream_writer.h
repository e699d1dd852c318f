// The masking stream writer: every byte a child process prints passes through it before it
// reaches a job buffer, the console, a log file or a node log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logs/mask.h"
#include "logs/sanitize.h"
#include "logs/writer.h"

namespace vrk::logs {

// Cleans the text (see Sanitize) and replaces every secret value with "***", also when a value
// arrives split over several writes. A child's standard output and standard error may share one
// writer: the lock lets one Write or Flush run at a time, so the two interleave only at whole
// writes.
//
// Text is held back only as long as needed: complete lines go out at once; a line without its
// end goes out except for the last L bytes (L = length of the longest secret) or any longer tail
// that begins an encoded form of a secret, and never with a secret cut in two. Whatever is still held goes out on Flush, which the owner calls once the
// child has ended.
class StreamWriter : public Writer {
 public:
  // `out` must outlive the writer. With `keepColour`, colour and style sequences reach `out` as
  // they came (see SanitizeKeepingColour); secrets are still looked for in the text as it shows,
  // so a sequence inside a secret never hides it (text in which a secret was masked loses its
  // colours).
  StreamWriter(Writer& out, const std::vector<std::string>& secrets, bool keepColour = false);

  // Adds secrets learnt while the stream runs (safe to call from any thread, also while another
  // thread writes). Text already written is not revisited; text still held back, and everything
  // after it, is masked with the longer list.
  void AddSecrets(const std::vector<std::string>& secrets);

  // Accepts all of `data`; returns the error of the underlying stream, if writing to it failed.
  Status Write(std::string_view data) override;
  // Writes out everything held back (also when nothing is), then syncs `out` when it is a file.
  // Returns the write error, else the sync error.
  Status Flush() override;

 private:
  size_t cutPoint(std::string_view text) const;
  Status emit(std::string_view chunk);
  // Fills visible_ and rawIndex_ from pending_.
  void project();
  // Writes out the first `cut` bytes of what `pending_` shows, with its colours when no secret
  // lies in them, and drops them from `pending_`.
  Status emitColoured(size_t cut, bool all);
  Status writeSlice(std::string_view data);

  bool keepColour_;
  std::string visible_;           // pending_ without its colour sequences
  std::vector<size_t> rawIndex_;  // for each byte of visible_, its index in pending_

  std::mutex addMu_;  // one AddSecrets at a time; the list is only changed under it and mu_
  std::mutex mu_;
  Writer& out_;
  std::vector<std::string> secrets_;
  SecretMasker masker_;
  Sanitizer sanitizer_;
  std::string pending_;  // cleaned text not yet written
  SecretMasker::Scratch scratch_;
};

std::unique_ptr<StreamWriter> NewStreamWriter(Writer& out, const std::vector<std::string>& secrets,
                                              bool keepColour = false);

// Replaces every secret in `text` by "***", with the forms the stream writer looks for (and the
// raw forms of values that cleaning would change), without cleaning the text. For error texts
// and record fields that may quote a secret.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace vrk::logs
