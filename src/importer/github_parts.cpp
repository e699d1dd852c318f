/*
 * Turns expressions and matrices from a GitHub workflow into the importer's own terms. One half
 * rewrites a single expression at a given position: it returns the replacement text with flags for
 * how to treat it, and records parameters and undeclared env names in the shared context as it
 * goes. The other half multiplies out a matrix, drops excluded combinations, merges included ones
 * and names the result. Both halves spell names through the same dash-to-underscore step, so a
 * reference and the matrix key it points at still meet.
 */
#include "importer/github_parts.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "importer/import.h"

namespace vrk::importer {

// Both matrix keys and references pass through here: the key `node-version` and
// `matrix.node-version` each end up as `node_version`.
std::string githubName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

namespace {

// `hashFiles('a', 'b')` as our `${hashFiles("a", "b")}`; nullopt when the arguments are not
// plain quoted patterns.
std::optional<std::string> hashFilesCall(std::string_view expr) {
  if (!expr.starts_with("hashFiles(") || !expr.ends_with(")")) return std::nullopt;
  // Drops the 10 characters of `hashFiles(` and the final parenthesis: `hashFiles('a')` has 14
  // characters, so 3 remain, `'a'`.
  std::string_view args = expr.substr(10, expr.size() - 11);
  std::string out = "${hashFiles(";
  bool first = true;
  while (true) {
    args = TrimSpace(args);
    // Also reached after a comma, so an empty argument list and a trailing comma both give
    // nullopt.
    if (args.empty() || (args.front() != '\'' && args.front() != '"')) return std::nullopt;
    size_t close = args.find(args.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view pattern = args.substr(1, close - 1);
    // The pattern is written out between double quotes inside `${...}`, where these characters
    // could end or alter the surrounding text.
    if (pattern.find_first_of("\"}\\") != std::string_view::npos) return std::nullopt;
    if (!first) out += ", ";
    out += "\"" + std::string(pattern) + "\"";
    first = false;
    args = TrimSpace(args.substr(close + 1));
    if (args.empty()) break;
    if (args.front() != ',') return std::nullopt;
    args.remove_prefix(1);
  }
  return out + ")}";
}

void addParam(GitHubContext& ctx, const std::string& name, bool secret) {
  // Without a parameter list nothing is recorded, yet the caller still emits its `${params.X}`
  // reference.
  if (ctx.params == nullptr) return;
  if (auto it = ctx.index.find(name); it != ctx.index.end()) {
    nparam& p = (*ctx.params)[it->second];
    // Secrecy only ever switches on: a name read first as an input and later as a secret becomes
    // secret, and a later plain read does not undo that.
    p.secret = p.secret || secret;
    return;
  }
  nparam p;
  p.name = name;
  p.secret = secret;
  // An input or secret nobody supplies is empty on GitHub too.
  p.hasDefault = true;
  // Stores a position rather than a pointer, since growing the vector may move its elements. It
  // must run before the push, while size() is still the new element's position.
  ctx.index.emplace(name, ctx.params->size());
  ctx.params->push_back(std::move(p));
}

bool declaredEnv(const GitHubContext& ctx, const std::string& name) {
  auto in = [&](const Pairs* layer) {
    return layer != nullptr && std::any_of(layer->begin(), layer->end(),
                                           [&](const auto& kv) { return kv.first == name; });
  };
  return (ctx.workflowEnv != nullptr && ctx.workflowEnv->contains(name)) || in(ctx.jobEnv) ||
         in(ctx.stepEnv);
}

}  // namespace

std::optional<Replacement> githubExpression(std::string_view s, size_t i, GitHubContext& ctx) {
  // nullopt means only that no expression starts here. Anything that starts one yields a
  // Replacement, with `unsupported` set when it has no translation.
  if (!s.substr(i).starts_with("${{")) return std::nullopt;
  size_t close = s.find("}}", i + 3);
  Replacement r;
  if (close == std::string_view::npos) {
    // An unclosed expression takes up the rest of the text; the excerpt kept for reporting stops
    // at 80 bytes.
    r.length = s.size() - i;
    r.unsupported = true;
    r.what = std::string(s.substr(i, std::min<size_t>(r.length, 80)));
    return r;
  }
  r.length = close + 2 - i;
  r.what = std::string(s.substr(i, r.length));
  std::string_view expr = TrimSpace(s.substr(i + 3, close - i - 3));
  auto field = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!expr.starts_with(prefix)) return std::nullopt;
    std::string name = githubName(expr.substr(prefix.size()));
    if (!isIdentifier(name)) return std::nullopt;
    return name;
  };
  if (auto n = field("matrix.")) {
    r.text = "${matrix." + *n + "}";
  } else if (auto n = field("env."); n && *n == expr.substr(4)) {
    // Only names that githubName left unchanged get here. `env.MY-VAR` would otherwise read the
    // different variable `MY_VAR`, so it ends up unsupported instead.
    if (declaredEnv(ctx, *n)) {
      r.text = "${" + *n + "}";
      r.variable = true;
    } else {
      // Nothing declares it, so GitHub's env context has no value for it: empty.
      ctx.undeclaredEnv.push_back(*n);
    }
  } else if (auto n = field("secrets.")) {
    addParam(ctx, *n, true);
    r.text = "${params." + *n + "}";
  } else if (auto n = field("inputs.") ? field("inputs.") : field("github.event.inputs.")) {
    // Both spellings share one parameter: `inputs.tag` and `github.event.inputs.tag` each become
    // `${params.tag}`.
    addParam(ctx, *n, false);
    r.text = "${params." + *n + "}";
  } else if (expr == "github.workspace") {
    // The run variable as the shell sees it: our validation knows no ${VRK_*} reference.
    r.text = "$VRK_PROJECT_DIR";
    r.shellEval = true;
  } else if (expr == "runner.workspace") {
    // On a hosted runner the folder that holds the checkout; here the project folder's parent.
    r.text = "$(dirname \"$VRK_PROJECT_DIR\")";
    r.shellEval = true;
  } else if (expr == "github.sha") {
    r.text = "$(git rev-parse HEAD)";
    r.shellEval = true;
  } else if (expr == "github.ref") {
    // On a branch this prints the full ref, such as refs/heads/main. With a detached HEAD
    // symbolic-ref fails quietly and the commit hash is used.
    r.text = "$(git symbolic-ref -q HEAD || git rev-parse HEAD)";
    r.shellEval = true;
  } else if (expr == "runner.os") {
    // The commands are taken to run as on GitHub's Linux runners (bash is their shell too).
    r.text = kLocalOs;
  } else if (expr == "runner.temp") {
    r.text = "${TMPDIR:-/tmp}";
    r.shellEval = true;
  } else if (auto call = hashFilesCall(expr)) {
    r.text = *call;
  } else {
    r.unsupported = true;
  }
  return r;
}

namespace {

using Combo = std::vector<std::pair<std::string, std::string>>;

const std::string* lookup(const Combo& c, const std::string& key) {
  for (const auto& [k, v] : c) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Overwrites in place, so a key appears once and keeps its original position.
void set(Combo& c, const std::string& key, const std::string& value) {
  for (auto& [k, v] : c) {
    if (k == key) {
      v = value;
      return;
    }
  }
  c.emplace_back(key, value);
}

// Bounds that keep the expansion small whatever the input.
constexpr size_t kMaxCombinations = 256;
constexpr size_t kMaxVariables = 64;

// A map of scalars as a combination; nullopt when a value is not a plain scalar.
std::optional<Combo> comboOf(const yaml::Node& n) {
  if (!n.isMap() || n.entries() > kMaxVariables) return std::nullopt;
  Combo c;
  for (size_t k = 0; k < n.entries(); ++k) {
    const yaml::Node& key = n.keyAt(k);
    const yaml::Node& value = n.valueAt(k);
    if (!key.isScalar() || !value.isScalar()) return std::nullopt;
    if (Contains(value.text, "${{")) return std::nullopt;
    set(c, githubName(key.text), value.text);
  }
  return c;
}

}  // namespace

// Axes are multiplied first, then exclude removes rows, then include extends or adds them. `why`
// is written only when nullopt is returned.
std::optional<std::vector<nvariant>> githubMatrix(const yaml::Node& matrix, std::string& why) {
  if (!matrix.isMap()) {
    why = "the matrix is not a mapping (an expression such as fromJSON cannot be expanded)";
    return std::nullopt;
  }
  std::vector<std::string> axes;
  // Starts from one empty row so the first axis has something to extend: axes of 2 and 3 values
  // grow the list 1, 2, 6. An axis with no values leaves none.
  std::vector<Combo> combos{Combo{}};
  // Only remembered during the loop, because they may be listed before the axes they apply to.
  const yaml::Node* include = nullptr;
  const yaml::Node* exclude = nullptr;
  for (size_t k = 0; k < matrix.entries(); ++k) {
    const yaml::Node& key = matrix.keyAt(k);
    const yaml::Node& value = matrix.valueAt(k);
    if (key.text == "include") {
      include = &value;
      continue;
    }
    if (key.text == "exclude") {
      exclude = &value;
      continue;
    }
    if (!value.isSeq()) {
      why = "matrix axis " + Quote(key.text) + " is not a list";
      return std::nullopt;
    }
    if (axes.size() == kMaxVariables) {
      why = "the matrix has more than 64 axes";
      return std::nullopt;
    }
    std::string axis = githubName(key.text);
    if (!isIdentifier(axis)) {
      why = "matrix axis " + Quote(key.text) + " has no valid variable name";
      return std::nullopt;
    }
    axes.push_back(axis);
    std::vector<Combo> next;
    for (const Combo& base : combos) {
      for (const yaml::Node& item : value.items) {
        if (!item.isScalar() || Contains(item.text, "${{")) {
          why = "matrix axis " + Quote(key.text) + " holds values that are not plain text";
          return std::nullopt;
        }
        Combo c = base;
        c.emplace_back(axis, item.text);
        next.push_back(std::move(c));
        // Tested after each row, so a huge axis stops at row 257 instead of being built in full.
        if (next.size() > kMaxCombinations) {
          why = "the matrix has more than 256 combinations";
          return std::nullopt;
        }
      }
    }
    combos = std::move(next);
  }
  // Without axes the empty starting row must go. Otherwise every include entry would fit it and
  // merge into one variant instead of forming its own.
  if (axes.empty()) combos.clear();
  if (exclude != nullptr) {
    if (!exclude->isSeq() || exclude->items.size() > kMaxCombinations) {
      why = "matrix exclude is not a list of at most 256 entries";
      return std::nullopt;
    }
    for (const yaml::Node& e : exclude->items) {
      auto pattern = comboOf(e);
      if (!pattern) {
        why = "a matrix exclude entry is not a mapping of plain values";
        return std::nullopt;
      }
      // A row goes when it matches every pair of the entry, so a partial entry `{os: a}` removes
      // all rows with os a. A key the row lacks keeps it.
      std::erase_if(combos, [&](const Combo& c) {
        for (const auto& [k, v] : *pattern) {
          const std::string* have = lookup(c, k);
          if (have == nullptr || *have != v) return false;
        }
        return true;
      });
    }
  }
  if (include != nullptr) {
    if (!include->isSeq() || include->items.size() > kMaxCombinations) {
      why = "matrix include is not a list of at most 256 entries";
      return std::nullopt;
    }
    // Rows added by include entries lie past this mark, so later entries never extend them. With
    // os [a, b], `{os: c}` adds a row, and a following `{x: 1}` reaches only a and b.
    const size_t original = combos.size();
    for (const yaml::Node& e : include->items) {
      auto extra = comboOf(e);
      if (!extra) {
        why = "a matrix include entry is not a mapping of plain values";
        return std::nullopt;
      }
      bool matched = false;
      for (size_t c = 0; c < original; ++c) {
        bool fits = true;
        for (const auto& [k, v] : *extra) {
          bool isAxis = std::find(axes.begin(), axes.end(), k) != axes.end();
          // Only axis values can rule a row out. Rows below `original` carry every axis, so lookup
          // finds a value here.
          if (isAxis && *lookup(combos[c], k) != v) fits = false;
        }
        if (!fits) continue;
        matched = true;
        // Axis values already agree, so this only adds or replaces extra variables; a later entry
        // wins over an earlier one.
        for (const auto& [k, v] : *extra) set(combos[c], k, v);
      }
      if (!matched) combos.push_back(*extra);
      if (combos.size() > kMaxCombinations) {
        why = "the matrix has more than 256 combinations";
        return std::nullopt;
      }
      for (const Combo& c : combos) {
        if (c.size() > kMaxVariables) {
          why = "a matrix combination has more than 64 variables";
          return std::nullopt;
        }
      }
    }
  }
  if (combos.empty()) {
    why = "the matrix has no combination left";
    return std::nullopt;
  }
  std::vector<nvariant> out;
  std::set<std::string> used;
  for (size_t i = 0; i < combos.size(); ++i) {
    for (const auto& [k, v] : combos[i]) {
      // Axis names were checked above, but names brought in by include entries are first checked
      // here.
      if (!isIdentifier(k)) {
        why = "matrix variable " + Quote(k) + " has no valid name";
        return std::nullopt;
      }
    }
    // A name already taken gets the row's 1-based number until it is unique: a second `a` at index
    // 1 becomes `a_2`.
    std::string name = matrixVariantName(combos[i], i);
    while (!used.insert(name).second) name += "_" + std::to_string(i + 1);
    out.push_back(nvariant{name, combos[i]});
  }
  return out;
}

}  // namespace vrk::importer
