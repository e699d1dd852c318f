// The secrets of one run, as they become known: secret parameters and sensitive variables from the
// start, each sensitive job output from the moment it is read. Everything the runner writes itself
// (its console and log lines, error texts, record fields) is masked with them, the same way child
// output is.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "logs/mask.h"

namespace vrk::logs {

class RunSecrets {
 public:
  RunSecrets() = default;
  explicit RunSecrets(const std::vector<std::string>& initial) { Add(initial); }

  // Adds values; empty ones and those already known are ignored. Any thread.
  void Add(const std::vector<std::string>& values);
  std::vector<std::string> Values() const;
  // True when `text` holds one of the secrets as it stands.
  bool Contains(std::string_view text) const;
  // `text` with every secret replaced by the mask.
  std::string Mask(std::string_view text) const;
  // A line the runner writes to a console or log: terminal escapes and control characters
  // removed the way child output has them removed, then masked.
  std::string Clean(std::string_view text) const;

 private:
  std::shared_ptr<const SecretMasker> masker() const;

  mutable std::mutex mu_;
  std::set<std::string> values_;
  std::shared_ptr<const SecretMasker> masker_;
};

}  // namespace vrk::logs
