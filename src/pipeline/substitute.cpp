/*
 * Replaces references in pipeline texts by scanning left to right, trying a matcher at each "$"
 * and copying other bytes as they are. A reference that cannot be resolved does not stop its pass:
 * the error is kept, the scan goes on, and the last one recorded becomes the result.
 * SubstituteAllForJob runs the matrix pass and hands its text to SubstituteAll, which feeds the
 * output of each pass into the next and returns at the first pass that fails. OutputReferences and
 * ValidateExpressionReferences only inspect a text and change nothing.
 */
#include "pipeline/substitute.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "pipeline/hashfiles.h"
#include "pipeline/matrix.h"
#include "pipeline/params.h"
#include "pipeline/substitute_scan.h"

namespace vrk::pipeline {

using namespace refscan;

// Values go straight to the output and are not scanned again: with A set to "${B}", the text
// "${A}" yields a literal "${B}". A variable set to an empty string counts as defined. Forms that
// matchVariable rejects, such as "$A" or "${1}", stay as text without an error.
Result<std::string> Substitute(std::string_view text, const StringMap& env) {
  std::string out;
  out.reserve(text.size());
  std::string missing;
  bool anyMissing = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$') {
      if (auto m = matchVariable(text, i)) {
        auto it = env.find(std::string(m->name));
        if (it != env.end()) {
          out += it->second;
        } else {
          // Left in place so the error names every kind of miss the same way; only the last
          // missing name is reported.
          out.append(text.substr(i, m->end - i));
          missing.assign(m->name);
          anyMissing = true;
        }
        i = m->end;
        continue;
      }
    }
    // Only one byte is consumed here, so a reference right behind a stray "$" is still found:
    // "$${A}" gives "$" followed by the value of A.
    out.push_back(text[i]);
    ++i;
  }
  if (anyMissing) return Fail("undefined variable " + Quote(missing));
  return out;
}

// Looks a reference up in three steps (listed in needs, job present in outputs, output present for
// that job), so the message names the first step that failed. Nothing is written to the output for
// a failed reference, because the text is dropped once lastErr is set.
Result<std::string> SubstituteNeedsOutputs(std::string_view text, const std::string& jobName,
                                           const std::vector<std::string>& needs,
                                           const JobOutputs& outputs) {
  std::string out;
  out.reserve(text.size());
  std::optional<Error> lastErr;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$') {
      if (auto m = matchOutputReference(text, i)) {
        std::string job(m->job), name(m->name);
        bool needed = false;
        for (const auto& n : needs) needed = needed || n == job;
        if (!needed) {
          lastErr = Error("job " + Quote(jobName) + ": cannot reference outputs from " +
                          Quote(job) + " because it is not listed in needs");
        } else if (auto jt = outputs.find(job); jt == outputs.end()) {
          lastErr = Error("job " + Quote(jobName) + ": output dependency " + Quote(job) +
                          " not found");
        } else if (auto ot = jt->second.find(name); ot == jt->second.end()) {
          lastErr = Error("job " + Quote(jobName) + ": output " + Quote(name) +
                          " not found from dependency " + Quote(job));
        } else {
          out += ot->second;
        }
        i = m->end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  if (lastErr) return Fail(*lastErr);
  return out;
}

OutputReferenceScan OutputReferences(std::string_view text) {
  OutputReferenceScan scan;
  // Well-formed references, each once in order of first appearance.
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '$') {
      if (auto m = matchOutputReference(text, i)) {
        // Neither name can contain a dot, so this text is unique for each pair of job and output
        // and can serve as the key for spotting repeats.
        std::string ref = "needs." + std::string(m->job) + ".outputs." + std::string(m->name);
        if (seen.insert(ref).second) {
          scan.refs.push_back({std::string(m->job), std::string(m->name), ref});
        }
        i = m->end;
        continue;
      }
    }
    ++i;
  }
  // Catch-all matches that are not well-formed, with repeats. This is a separate scan: a
  // malformed catch-all match may swallow a well-formed reference written inside it.
  CloseBraceFinder closer(text);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '$' && text.substr(i).starts_with("${needs.")) {
      // The prefix "${needs." is 8 characters long, so the search starts right behind it. Without
      // a "}" after it, the text is not reported.
      size_t close = closer.next(i + 8);
      if (close != std::string_view::npos) {
        std::string_view whole = text.substr(i, close + 1 - i);
        auto m = matchOutputReference(whole, 0);
        // In "${needs.x ${needs.a.outputs.b}" the slice runs from the first "$" to the only "}"
        // and is listed as malformed, while the scan above has already listed the inner reference
        // in refs.
        if (!m || m->end != whole.size()) scan.malformed.emplace_back(whole);
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return scan;
}

// Evaluates calls of the form "${name(args)}", where hashFiles is the one known name. Text without
// the call form, such as "${A}", passes through for the variable pass.
Result<std::string> SubstituteExpressions(const Pipeline& p, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::optional<Error> lastErr;
  // The same call written many times in one text is evaluated once: the tree cannot change
  // between two matches of a single pass in any way the caller could rely on.
  std::unordered_map<std::string, Result<std::string>> evaluated;
  CloseBraceFinder closer(text);
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$') {
      if (auto m = matchFunction(text, i, closer)) {
        std::string_view whole = text.substr(i, m->end - i);
        if (m->name != "hashFiles") {
          lastErr = Error("unknown expression " + Quote(m->name));
          out.append(whole);
        } else {
          // The key is the argument text exactly as written, so two calls that differ only in
          // spacing are evaluated separately.
          std::string key(m->args);
          auto it = evaluated.find(key);
          if (it == evaluated.end()) {
            // The lambda gives a parse failure and a hashing result the same type, so errors are
            // remembered too and a bad call is not retried.
            Result<std::string> digest = [&]() -> Result<std::string> {
              auto patterns = parseHashFilesArgs(m->args);
              if (!patterns) return Fail(patterns.error());
              return HashFiles(p, *patterns);
            }();
            it = evaluated.emplace(std::move(key), std::move(digest)).first;
          }
          if (it->second) {
            out += *it->second;
          } else {
            lastErr = it->second.error();
            out.append(whole);
          }
        }
        i = m->end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  // This return must come before the search below: a failed "${hashFiles(...)}" was copied back
  // into the output, and the general syntax message would otherwise replace its own error.
  if (lastErr) return Fail(*lastErr);
  // A call whose arguments contain "}" never matches the function form; it must not slip
  // through as literal text.
  if (out.find("${hashFiles") != std::string::npos) {
    return Fail("invalid expression syntax " + Quote(text));
  }
  return out;
}

std::optional<Error> ValidateExpressionReferences(std::string_view text) {
  size_t pos = 0;
  while (true) {
    size_t open = text.find("${", pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      // Without another "}" no later reference can be closed either, so the walk ends here. An
      // open "${HOME" is accepted, but a mention of hashFiles anywhere in the rest is an error.
      if (text.substr(open).find("hashFiles") != std::string_view::npos) {
        return Error("invalid hashFiles expression syntax");
      }
      return std::nullopt;
    }
    std::string_view expr = TrimSpace(text.substr(open + 2, close - open - 2));
    pos = close + 1;
    size_t paren = expr.find('(');
    if (paren == std::string_view::npos) continue;
    std::string_view fname = TrimSpace(expr.substr(0, paren));
    if (fname != "hashFiles") return Error("unknown expression " + Quote(fname));
    if (!expr.ends_with(")")) return Error("invalid hashFiles expression syntax");
    // The ending was checked above, so this ")" lies behind the "(" and the length cannot wrap:
    // "hashFiles()" has them at 9 and 10, which gives 10 - 9 - 1 = 0 characters.
    size_t last = expr.rfind(')');
    auto parsed = parseHashFilesArgs(expr.substr(paren + 1, last - paren - 1));
    if (!parsed) {
      const std::string& msg = parsed.error().message();
      // The choice depends on words in the message, so rewording the errors of parseHashFilesArgs
      // can change which text the user gets.
      if (Contains(msg, "pattern") && Contains(msg, "unsafe")) return parsed.error();
      return Error("invalid hashFiles expression syntax");
    }
  }
}

Result<std::string> SubstituteAll(const Pipeline& p, std::string_view text, const StringMap& env,
                                  const std::string& jobName, const std::vector<std::string>& needs,
                                  const JobOutputs& outputs) {
  // Each pass sees what the earlier ones produced, so a parameter or output value may carry a
  // hashFiles call or a variable; a variable's value is final.
  auto s = SubstituteNeedsOutputs(text, jobName, needs, outputs);
  if (!s) return s;
  s = SubstituteParameters(p, *s);
  if (!s) return s;
  // The pass builds its result before s is assigned, so the view into the old string stays valid
  // for as long as it is read.
  s = SubstituteExpressions(p, *s);
  if (!s) return s;
  return Substitute(*s, env);
}

// The matrix pass comes first, so a matrix value may itself contain an output, parameter, function
// or variable reference.
Result<std::string> SubstituteAllForJob(const Pipeline& p, std::string_view text,
                                        const StringMap& env, const JobOutputs& outputs,
                                        const Job& job) {
  auto s = SubstituteMatrix(text, job);
  if (!s) return s;
  return SubstituteAll(p, *s, env, job.Name, job.Needs, outputs);
}

// Recognises the error by the opening words that Substitute gives it; the two wordings must change
// together. Other errors, and steps with a blank name, keep the message unchanged.
std::string withStepVariableError(const Error& err, const std::string& stepName) {
  std::string msg = err.message();
  if (msg.starts_with("undefined variable ") && !TrimSpace(stepName).empty()) {
    msg += " in step " + Quote(stepName);
  }
  return msg;
}

}  // namespace vrk::pipeline
