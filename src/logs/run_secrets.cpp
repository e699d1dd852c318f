/*
 * Keeps a growing set of secret values and an immutable masker rebuilt from the whole set whenever
 * it grows. The mutex covers the set and the pointer; masking itself runs unlocked on a shared
 * copy.
 */
#include "logs/run_secrets.h"

#include "logs/sanitize.h"

namespace vrk::logs {

void RunSecrets::Add(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  bool grew = false;
  for (const std::string& v : values) {
    if (!v.empty() && values_.insert(v).second) grew = true;
  }
  // Building compiles every form of every value, so a call with nothing new keeps the current
  // masker, which stays null until the first non-empty value.
  if (!grew) return;
  // Masking in progress keeps the masker it started with; the next text gets the new one.
  masker_ = std::make_shared<const SecretMasker>(std::vector<std::string>(values_.begin(), values_.end()),
                                                 /*rawText=*/true);
}

std::vector<std::string> RunSecrets::Values() const {
  std::lock_guard lock(mu_);
  return {values_.begin(), values_.end()};
}

std::shared_ptr<const SecretMasker> RunSecrets::masker() const {
  std::lock_guard lock(mu_);
  return masker_;
}

bool RunSecrets::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const std::string& v : values_) {
    // Only the raw values are compared, not their encoded forms; an empty one would match any
    // text, but Add keeps those out.
    if (text.find(v) != std::string_view::npos) return true;
  }
  return false;
}

std::string RunSecrets::Mask(std::string_view text) const {
  std::shared_ptr<const SecretMasker> m = masker();
  if (!m || m->empty()) return std::string(text);
  SecretMasker::Scratch scratch;
  // The view may point into the local scratch, so it is copied before returning.
  return std::string(m->Mask(text, scratch));
}

std::string RunSecrets::Clean(std::string_view text) const {
  std::shared_ptr<const SecretMasker> m = masker();
  // Cleaning comes first so that a secret split by an escape sequence is whole again when masked:
  // "hun", ESC "[0m", "ter2" becomes "hunter2".
  std::string cleaned = Sanitize(text);
  if (!m || m->empty()) return cleaned;
  SecretMasker::Scratch scratch;
  return std::string(m->Mask(cleaned, scratch));
}

}  // namespace vrk::logs
