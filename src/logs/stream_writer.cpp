#include "logs/stream_writer.h"

#include <algorithm>
#include <cstring>

namespace vrk::logs {

namespace {

// An unfinished escape sequence is held back at most this long; a longer one is treated as text.
constexpr size_t kMaxHeldEscape = 64 * 1024;
// Very large writes are cleaned and masked in slices so the copies stay small.
constexpr size_t kSlice = 1024 * 1024;

}  // namespace

StreamWriter::StreamWriter(Writer& out, const std::vector<std::string>& secrets, bool keepColour)
    : keepColour_(keepColour),
      out_(out),
      secrets_(secrets),
      masker_(secrets),
      sanitizer_(kMaxHeldEscape, keepColour) {}

void StreamWriter::AddSecrets(const std::vector<std::string>& secrets) {
  std::lock_guard adding(addMu_);
  std::vector<std::string> all;
  {
    std::lock_guard lock(mu_);
    all = secrets_;
  }
  const size_t before = all.size();
  for (const std::string& s : secrets) {
    if (!s.empty() && std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  }
  if (all.size() == before) return;
  // The automaton is built outside the write lock so writers are not held up meanwhile.
  SecretMasker masker(all);
  std::lock_guard lock(mu_);
  secrets_ = std::move(all);
  masker_ = std::move(masker);
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  SecretMasker masker(secrets, true);
  SecretMasker::Scratch scratch;
  return std::string(masker.Mask(text, scratch));
}

std::unique_ptr<StreamWriter> NewStreamWriter(Writer& out, const std::vector<std::string>& secrets,
                                              bool keepColour) {
  return std::make_unique<StreamWriter>(out, secrets, keepColour);
}

// How much of `pending_` may go out now. Without a line feed, all but the last L bytes (L = length
// of the longest secret value) and all but any longer tail that begins one of the secrets' forms
// (an encoded form may be longer than its value), so a secret arriving in pieces is whole when it
// is masked; with a line feed, everything up to and including the last one. A secret that itself
// spans lines may begin before that line feed and end in a later write, so the cut also stops
// before any such beginning. Finally the cut never splits a form that lies wholly in the pending
// text.
size_t StreamWriter::cutPoint(std::string_view text) const {
  const size_t n = text.size();
  const size_t longest = masker_.longestValue();
  const void* lf = n > 0 ? ::memrchr(text.data(), '\n', n) : nullptr;
  size_t cut;
  if (lf == nullptr) {
    cut = masker_.HoldPartial(text, longest < n ? n - longest : 0);
  } else {
    cut = static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  if (masker_.anyMultiline()) cut = masker_.HoldPartialMultiline(text, cut);
  return masker_.SafeCut(text, cut);
}

Status StreamWriter::emit(std::string_view chunk) {
  return out_.Write(masker_.Mask(chunk, scratch_));
}

// The cleaner lets only complete colour sequences through, so every ESC in pending_ begins one:
// ESC [ <digits ; :>* m.
void StreamWriter::project() {
  visible_.clear();
  rawIndex_.clear();
  for (size_t i = 0; i < pending_.size();) {
    if (pending_[i] == '\x1b') {
      size_t end = pending_.find('m', i);
      if (end == std::string::npos) break;
      i = end + 1;
      continue;
    }
    visible_.push_back(pending_[i]);
    rawIndex_.push_back(i);
    ++i;
  }
}

Status StreamWriter::emitColoured(size_t cut, bool all) {
  const size_t rawCut = all || cut >= rawIndex_.size() ? pending_.size() : rawIndex_[cut];
  std::string_view shown(visible_.data(), cut);
  std::string_view masked = masker_.Mask(shown, scratch_);
  Status st = masked.data() == shown.data()
                  ? out_.Write(std::string_view(pending_).substr(0, rawCut))
                  : out_.Write(masked);
  pending_.erase(0, rawCut);
  return st;
}

Status StreamWriter::writeSlice(std::string_view data) {
  sanitizer_.Feed(data, pending_);
  if (keepColour_ && pending_.find('\x1b') != std::string::npos) {
    project();
    const size_t cut = cutPoint(visible_);
    if (cut == 0) return Ok();
    return emitColoured(cut, false);
  }
  const size_t cut = cutPoint(pending_);
  if (cut == 0) return Ok();
  Status st = emit(std::string_view(pending_).substr(0, cut));
  pending_.erase(0, cut);
  return st;
}

Status StreamWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  Status result;
  do {
    std::string_view slice = data.substr(0, kSlice);
    data.remove_prefix(slice.size());
    Status st = writeSlice(slice);
    if (!st && result) result = st;
  } while (!data.empty());
  return result;
}

Status StreamWriter::Flush() {
  std::lock_guard lock(mu_);
  sanitizer_.Finish(pending_);
  Status st;
  if (keepColour_ && pending_.find('\x1b') != std::string::npos) {
    project();
    st = emitColoured(visible_.size(), true);
  } else {
    st = emit(pending_);
  }
  pending_.clear();
  Status synced = out_.Sync();
  if (!st) return st;
  return synced;
}

}  // namespace vrk::logs
