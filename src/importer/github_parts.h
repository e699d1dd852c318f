// Pieces of the GitHub Actions reader that stand on their own: the `${{ ... }}` expressions,
// step conditions and the matrix expansion.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "importer/condition.h"
#include "importer/model.h"
#include "importer/script.h"
#include "importer/yaml_tree.h"

namespace vrk::importer {

// What the reader knows while converting expressions: parameters found so far are added here.
struct GitHubContext {
  std::vector<nparam>* params = nullptr;
  std::map<std::string, size_t> index;  // parameter name -> position in *params
  // The env layers in force where the text stands (workflow, job, step; null when absent).
  const std::map<std::string, std::string>* workflowEnv = nullptr;
  const Pairs* jobEnv = nullptr;
  const Pairs* stepEnv = nullptr;
  // `env.X` read where no layer declares X: GitHub gives an empty value there. The names are
  // collected here for the reader's report.
  std::vector<std::string> undeclaredEnv;
};

// The meaning here of one `${{ ... }}` starting at i (see the conversion table in github.cpp).
std::optional<Replacement> githubExpression(std::string_view s, size_t i, GitHubContext& ctx);

// A matrix or parameter name as our dialect spells it: "-" becomes "_".
std::string githubName(std::string_view name);

// A step or job condition as far as a local run decides it (see importer/condition.h).
using GitHubCondition = DecidedCondition;
GitHubCondition githubCondition(std::string_view source);

// Expands `strategy.matrix` into variants; nullopt (and `why`) when it holds what we cannot
// expand (expressions, nested values, an empty result).
std::optional<std::vector<nvariant>> githubMatrix(const yaml::Node& matrix, std::string& why);

}  // namespace vrk::importer
