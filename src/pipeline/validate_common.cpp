// Helpers shared by the validation rules: naming, the shell and working-directory checks, the
// environment overlay and the needs cycle search.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/paths.h"
#include "base/text.h"
#include "pipeline/pathrules.h"
#include "pipeline/validate.h"
#include "pipeline/validate_internal.h"

namespace vrk::pipeline::validation {

// Logs what each key held before the overlay, or nullopt for a key that was absent, so pop() can
// restore or erase it. With env {A=1}, the layer {A=2, B=3} logs (A, 1) and (B, nullopt). An empty
// layer logs nothing, and popping its mark changes nothing.
size_t LayeredEnv::push(const StringMap& layer) {
  size_t mark = undo_.size();
  for (const auto& [k, v] : layer) {
    auto it = env_.find(k);
    if (it == env_.end()) {
      undo_.emplace_back(k, std::nullopt);
      env_.emplace(k, v);
    } else {
      undo_.emplace_back(k, it->second);
      it->second = v;
    }
  }
  return mark;
}

// Undoes entries newest first, so a key overlaid by two layers ends with its oldest value. Marks
// go back in the reverse order of their push() calls; popping an outer mark also removes the
// layers above it.
void LayeredEnv::pop(size_t mark) {
  while (undo_.size() > mark) {
    auto& [k, old] = undo_.back();
    if (old) {
      env_[k] = std::move(*old);
    } else {
      env_.erase(k);
    }
    undo_.pop_back();
  }
}

void Run::add(const std::string& ctx, std::string_view text) {
  std::string m;
  m.reserve(ctx.size() + 2 + text.size());
  m.append(ctx).append(": ").append(text);
  msgs.push_back(std::move(m));
}

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string indexedName(std::string_view kind, int index, std::string_view name) {
  std::string out(kind);
  out += "[" + std::to_string(index) + "]";
  if (!isBlank(name)) out += " " + Quote(name);
  return out;
}

std::optional<std::string> shellProblem(std::string_view shell) {
  std::string_view s = TrimSpace(shell);
  for (std::string_view ok : {"", "default", "cmd", "powershell", "pwsh", "bash", "sh"}) {
    if (s == ok) return std::nullopt;
  }
  return "invalid shell " + Quote(shell) + ". Supported shells: default, cmd, powershell, pwsh, bash, sh";
}

PathInfo inspectPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {true, S_ISDIR(st.st_mode), ""};
  // Read before the message is built, since later library calls may change errno.
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return {};
  return {false, false, "stat " + path + ": " + std::strerror(err)};
}

std::optional<std::string> timeoutProblem(std::string_view timeout) {
  if (isBlank(timeout)) return std::nullopt;
  auto d = ParseDuration(timeout);
  if (!d) return "invalid timeout " + Quote(timeout);
  // A zero or negative limit would end the work the moment it starts.
  if (d->count() <= 0) return "timeout " + Quote(timeout) + " must be positive";
  // The limit is inclusive: 720h passes, anything longer fails.
  if (*d > kMaxStepTimeout) {
    return "timeout " + Quote(timeout) + " is longer than the maximum of 30 days (720h)";
  }
  return std::nullopt;
}

std::optional<std::string> workingDirProblem(std::string_view raw, const std::string& baseDir) {
  std::string_view wd = TrimSpace(raw);
  if (wd.empty()) return std::nullopt;
  std::string q = Quote(wd);
  std::string cleaned = CleanPipelinePath(wd);
  if (isExcludedHashPath(cleaned)) {
    return "workingDir " + q + " is not allowed because env files may contain secrets";
  }
  std::string kind = isUnsafeArtifactPath(wd);
  if (kind == "storage") return "workingDir " + q + " is not allowed";
  if (kind == "parent") return "workingDir " + q + " must not escape the project root";
  if (kind == "absolute") return "workingDir " + q + " must be relative";
  if (baseDir.empty()) return std::nullopt;
  PathInfo info = inspectPath(JoinPath(baseDir, cleaned));
  // Tested before exists, which is also false after a failed inspection and would report the
  // folder as missing.
  if (!info.error.empty()) return info.error;
  if (!info.exists) return "workingDir " + q + " does not exist";
  if (!info.isDir) return "workingDir " + q + " is not a directory";
  return std::nullopt;
}

std::string detectNeedsCycle(const Stage& stage) {
  const std::vector<Job>& jobs = stage.Jobs;
  std::unordered_map<std::string, size_t> index;
  // A name used twice maps to its last job, and the search below reaches jobs through this map
  // alone.
  for (size_t i = 0; i < jobs.size(); ++i) index[jobs[i].Name] = i;

  enum : char { kUnvisited, kVisiting, kDone };
  std::vector<char> state(jobs.size(), kUnvisited);
  std::vector<size_t> stackPos(jobs.size(), 0);
  // An explicit stack keeps long chains of needs from overflowing the call stack.
  struct Frame {
    size_t job;
    size_t next;  // next needs entry to look at
  };
  std::vector<Frame> stack;

  auto push = [&](size_t j) {
    state[j] = kVisiting;
    // Meaningful only while the job is kVisiting; it marks where a cycle back to this job begins.
    stackPos[j] = stack.size();
    stack.push_back({j, 0});
  };

  for (const Job& start : jobs) {
    size_t first = index[start.Name];
    if (state[first] != kUnvisited) continue;
    push(first);
    while (!stack.empty()) {
      Frame& top = stack.back();
      const std::vector<std::string>& needs = jobs[top.job].Needs;
      if (top.next >= needs.size()) {
        state[top.job] = kDone;
        stack.pop_back();
        continue;
      }
      // next moves on before push() below, which can reallocate the stack and leave top dangling.
      const std::string& need = needs[top.next++];
      auto it = index.find(need);
      // A need that names no job in this stage cannot be part of a cycle.
      if (it == index.end()) continue;
      size_t target = it->second;
      // A kVisiting target is still on the stack, so the cycle runs from its position to the top.
      // If a needs b, b needs c and c needs b, the stack is a, b, c and the result is "b -> c ->
      // b", without a.
      if (state[target] == kVisiting) {
        std::vector<std::string> names;
        for (size_t k = stackPos[target]; k < stack.size(); ++k) names.push_back(jobs[stack[k].job].Name);
        names.push_back(jobs[target].Name);
        return Join(names, " -> ");
      }
      // A kDone job has led to no cycle, so its needs are not walked again.
      if (state[target] == kUnvisited) push(target);
    }
  }
  return "";
}

}  // namespace vrk::pipeline::validation
