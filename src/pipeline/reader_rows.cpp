// The table of recognised lines, one function per indentation. Within an indentation the rows are
// tried in a fixed order and the first that fits handles the line; a row whose parent record is
// missing reports "<key> defined before <level>".
#include "pipeline/reader_state.h"

namespace vrk::pipeline::reader_detail {

// Dispatches a trimmed line by its exact count of leading spaces to the rows for that depth; other
// depths, such as 3 or 18, match no row and return false. Rows at shallow depths create records
// and set the current-record pointers and section flags, which deeper rows read to decide where a
// value goes, so parents must come before their children. closeSections has to run first, so that
// flags left by an ended section cannot claim the line. True means the line was dealt with, even
// if only by recording an error, which read() picks up after the line; false passes it to
// unrecognised.
bool Reader::recognise(size_t indent, std::string_view text) {
  switch (indent) {
    case 0: return indent0(text);
    case 2: return indent2(text);
    case 4: return indent4(text);
    case 6: return indent6(text);
    case 8: return indent8(text);
    case 10: return indent10(text);
    case 12: return indent12(text);
    case 14: return indent14(text);
    case 16: return indent16(text);
    default: return false;
  }
}

bool Reader::indent0(std::string_view text) {
  if (StartsWith(text, "schema:")) return true;  // decided by schema detection
  if (StartsWith(text, "name:")) {
    p_.Name = valueOf(text, "name:");
    return true;
  }
  if (text == "parameters:") {
    inParameters_ = true;
    // An env map left open by an earlier "env:" would otherwise take two-space lines under this
    // key as variables.
    env_ = nullptr;
    return true;
  }
  if (text == "envFiles:") {
    env_ = nullptr;
    inEnvFiles_ = true;
    return true;
  }
  if (StartsWith(text, "workingDir:")) {
    p_.WorkingDir = valueOf(text, "workingDir:");
    return true;
  }
  if (StartsWith(text, "shell:")) {
    p_.Shell = valueOf(text, "shell:");
    return true;
  }
  if (text == "env:") {
    env_ = &p_.Env;
    return true;
  }
  return false;
}

bool Reader::indent2(std::string_view text) {
  // Tried before the stage row because both begin with "- name:"; only the open section tells a
  // parameter from a stage. The flag drops at the next top-level line other than "parameters:".
  if (inParameters_ && isNamedItem(text)) {
    param_ = &p_.Parameters.emplace_back();
    param_->Name = valueAfterColon(text);
    return true;
  }
  // While "envFiles:" is open every dash line is a file, so "- name: x" here adds the entry "name:
  // x" and opens no stage.
  if (inEnvFiles_ && isListItem(text)) {
    p_.EnvFiles.push_back(itemValue(text));
    return true;
  }
  // Compares addresses, so only the pipeline's own map matches, not one belonging to a stage or
  // job. The row takes whatever text reaches it, so the map must be closed before the first stage:
  // the "stages:" line does that in unrecognised. Without it, "- name: build" would be stored as a
  // variable called "- name".
  if (env_ == &p_.Env) {
    setEnvValue(p_.Env, text);
    return true;
  }
  if (isNamedItem(text)) {
    // Growing the stage list moves stages, so every pointer below the stage level is dropped.
    stage_ = &p_.Stages.emplace_back();
    stage_->Name = valueAfterColon(text);
    env_ = nullptr;
    job_ = nullptr;
    step_ = nullptr;
    docker_ = nullptr;
    return true;
  }
  return false;
}

bool Reader::indent4(std::string_view text) {
  // A key that none of these rows takes falls through to the stage rows, so "shell:" under a
  // parameter, with no stage yet, reports "shell defined before stage".
  if (inParameters_ && param_ != nullptr) {
    if (StartsWith(text, "type:")) {
      param_->Type = valueOf(text, "type:");
      return true;
    }
    if (StartsWith(text, "default:")) {
      param_->Default = valueOf(text, "default:");
      // Keeps an empty default distinct from no default at all.
      param_->DefaultDefined = true;
      return true;
    }
    if (StartsWith(text, "required:")) {
      // Set even when the value does not parse. In that case setBool leaves Required as it was and
      // puts the text in requiredParseError, so reading goes on.
      param_->RequiredDefined = true;
      setBool(param_->Required, param_->requiredParseError, valueOf(text, "required:"));
      return true;
    }
    if (StartsWith(text, "description:")) {
      param_->Description = valueOf(text, "description:");
      return true;
    }
    if (StartsWith(text, "secret:")) {
      param_->SecretDefined = true;
      setBool(param_->Secret, param_->secretParseError, valueOf(text, "secret:"));
      return true;
    }
    if (text == "allowed:") {
      inParamAllowed_ = true;
      return true;
    }
  }
  if (StartsWith(text, "maxParallel:")) {
    // missingParent returns true, so the line counts as handled and does not also go through
    // unrecognised.
    if (stage_ == nullptr) return missingParent("maxParallel", "stage");
    // Keeps read() from putting its default of 1 over this value at the end, including when the
    // number did not parse.
    stage_->maxParallelDefined = true;
    setInt(stage_->MaxParallel, stage_->maxParallelParseError, valueOf(text, "maxParallel:"));
    return true;
  }
  if (StartsWith(text, "workingDir:")) {
    if (stage_ == nullptr) return missingParent("workingDir", "stage");
    stage_->WorkingDir = valueOf(text, "workingDir:");
    return true;
  }
  if (StartsWith(text, "shell:")) {
    if (stage_ == nullptr) return missingParent("shell", "stage");
    stage_->Shell = valueOf(text, "shell:");
    return true;
  }
  if (text == "env:") {
    if (stage_ == nullptr) return missingParent("env", "stage");
    env_ = &stage_->Env;
    return true;
  }
  return false;
}

bool Reader::indent6(std::string_view text) {
  if (inParameters_ && param_ != nullptr && inParamAllowed_ && isListItem(text)) {
    param_->Allowed.push_back(itemValue(text));
    return true;
  }
  // Stage variables are accepted only until the stage's first job. "jobs:" clears env_ on its way
  // through unrecognised, which lets the "- name:" after it reach the job row.
  if (env_ != nullptr && stage_ != nullptr && job_ == nullptr) {
    setEnvValue(*env_, text);
    return true;
  }
  if (isNamedItem(text)) {
    if (stage_ == nullptr) return missingParent("job", "stage");
    job_ = &stage_->Jobs.emplace_back();
    job_->Name = valueAfterColon(text);
    // These three may still point into the previous job or the stage's env; left set, they would
    // send this job's lines there.
    env_ = nullptr;
    step_ = nullptr;
    docker_ = nullptr;
    return true;
  }
  return false;
}

bool Reader::indent8(std::string_view text) {
  if (text == "strategy:") {
    if (job_ == nullptr) return missingParent("strategy", "job");
    // A new value each time, so a repeated "strategy:" starts over. It must exist before the
    // "matrix:" row will match.
    job_->Strategy = Strategy{};
    return true;
  }
  if (StartsWith(text, "needs:")) {
    if (job_ == nullptr) return missingParent("needs", "job");
    std::string v = valueOf(text, "needs:");
    // Clearing first makes a repeated "needs:" replace the earlier list. "needs: build" stores one
    // name and leaves the list closed, while a bare "needs:" stores nothing and opens it for dash
    // lines at ten spaces.
    job_->Needs.clear();
    bool blank = TrimSpace(v).empty();
    if (!blank) job_->Needs.push_back(std::move(v));
    inNeeds_ = blank;
    return true;
  }
  if (StartsWith(text, "workingDir:")) {
    if (job_ == nullptr) return missingParent("workingDir", "job");
    job_->WorkingDir = valueOf(text, "workingDir:");
    return true;
  }
  if (StartsWith(text, "shell:")) {
    if (job_ == nullptr) return missingParent("shell", "job");
    job_->Shell = valueOf(text, "shell:");
    return true;
  }
  if (text == "env:") {
    if (job_ == nullptr) return missingParent("env", "job");
    env_ = &job_->Env;
    return true;
  }
  if (StartsWith(text, "if:")) {
    if (job_ == nullptr) return missingParent("if", "job");
    job_->If = valueOf(text, "if:");
    return true;
  }
  if (StartsWith(text, "timeout:")) {
    if (job_ == nullptr) return missingParent("timeout", "job");
    job_->Timeout = valueOf(text, "timeout:");
    return true;
  }
  return false;
}

bool Reader::indent10(std::string_view text) {
  if (text == "matrix:" && job_ != nullptr && job_->Strategy) {
    job_->Strategy->Matrix.clear();
    inMatrix_ = true;
    return true;
  }
  // Comes before the step row, so while the list is open even "- name: x" is a dependency. The
  // next line at eight spaces or fewer, such as "steps:", closes it.
  if (inNeeds_ && job_ != nullptr && isListItem(text)) {
    job_->Needs.push_back(itemValue(text));
    return true;
  }
  // Same scheme as for stages: job variables are read only while the job has no step, and "steps:"
  // closes the map.
  if (env_ != nullptr && job_ != nullptr && step_ == nullptr) {
    setEnvValue(*env_, text);
    return true;
  }
  if (isNamedItem(text)) {
    if (job_ == nullptr) return missingParent("step", "job");
    step_ = &job_->Steps.emplace_back();
    step_->Name = valueAfterColon(text);
    env_ = nullptr;
    docker_ = nullptr;
    return true;
  }
  return false;
}

bool Reader::indent12(std::string_view text) {
  // Goes first so that a variant may share its name with a step key, such as "env:". For "linux:"
  // followed by "os: ubuntu" two spaces deeper, variant_ becomes "linux" and setMatrixValue stores
  // "ubuntu" under Matrix["linux"]["os"].
  if (inMatrix_ && job_ != nullptr && job_->Strategy && EndsWith(text, ":")) {
    variant_.assign(text.substr(0, text.size() - 1));
    job_->Strategy->Matrix[variant_].clear();
    // Records the variants in the order they are written.
    job_->Strategy->Order.push_back(variant_);
    return true;
  }
  if (StartsWith(text, "workingDir:")) {
    if (step_ == nullptr) return missingParent("workingDir", "step");
    step_->WorkingDir = valueOf(text, "workingDir:");
    return true;
  }
  if (StartsWith(text, "shell:")) {
    if (step_ == nullptr) return missingParent("shell", "step");
    step_->Shell = valueOf(text, "shell:");
    return true;
  }
  if (text == "env:") {
    if (step_ == nullptr) return missingParent("env", "step");
    env_ = &step_->Env;
    // The variable row at fourteen spaces requires docker_ to be null, so an earlier docker
    // section must end here.
    docker_ = nullptr;
    return true;
  }
  if (StartsWith(text, "timeout:")) {
    if (step_ == nullptr) return missingParent("timeout", "step");
    step_->Timeout = valueOf(text, "timeout:");
    return true;
  }
  if (StartsWith(text, "artifactsWhen:")) {
    if (step_ == nullptr) return missingParent("artifactsWhen", "step");
    step_->ArtifactsWhen = valueOf(text, "artifactsWhen:");
    return true;
  }
  if (StartsWith(text, "retries:")) {
    if (step_ == nullptr) return missingParent("retries", "step");
    setInt(step_->Retries, step_->retriesParseError, valueOf(text, "retries:"));
    return true;
  }
  if (StartsWith(text, "retryDelay:")) {
    if (step_ == nullptr) return missingParent("retryDelay", "step");
    step_->RetryDelay = valueOf(text, "retryDelay:");
    return true;
  }
  if (StartsWith(text, "if:")) {
    if (step_ == nullptr) return missingParent("if", "step");
    step_->If = valueOf(text, "if:");
    return true;
  }
  if (StartsWith(text, "continueOnError:")) {
    if (step_ == nullptr) return missingParent("continueOnError", "step");
    setBool(step_->ContinueOnError, step_->continueOnErrorParseError,
            valueOf(text, "continueOnError:"));
    return true;
  }
  if (StartsWith(text, "run:")) {
    if (step_ == nullptr) return missingParent("run", "step");
    // Marks the key as present even when its script is empty.
    step_->runDefined = true;
    std::string v = valueOf(text, "run:");
    if (v == "|" || v == ">") {
      // From the next line on, handleLine collects the text itself and no row runs until a
      // non-blank line with twelve spaces or fewer. finishBlock then writes Run, so blockStep_
      // stays valid because no step can be added meanwhile.
      blockStep_ = step_;
      blockStyle_ = v[0];
      blockIndent_ = 0;
      blockLines_.clear();
    } else {
      step_->Run = std::move(v);
    }
    return true;
  }
  if (text == "artifacts:") {
    if (step_ == nullptr) return missingParent("artifacts", "step");
    // env_ may stay set here, since the variable row at fourteen spaces checks this flag and
    // stands aside.
    inArtifacts_ = true;
    docker_ = nullptr;
    return true;
  }
  if (text == "downloadArtifacts:") {
    if (step_ == nullptr) return missingParent("downloadArtifacts", "step");
    step_->DownloadArtifacts = DownloadArtifacts{};
    docker_ = nullptr;
    // The variable row is tried before the download rows, so an open map would swallow "from:" and
    // "to:" as variables.
    env_ = nullptr;
    return true;
  }
  if (text == "cache:") {
    if (step_ == nullptr) return missingParent("cache", "step");
    step_->Cache = Cache{};
    docker_ = nullptr;
    env_ = nullptr;
    return true;
  }
  if (text == "docker:") {
    if (step_ == nullptr) return missingParent("docker", "step");
    step_->Docker = DockerBuild{};
    // Points into the optional's value, so it is taken after the assignment. While it is set, the
    // variable row is blocked, which is why env_ need not be cleared.
    docker_ = &*step_->Docker;
    return true;
  }
  if (text == "dockerBuild:" || text == "docker_build:") {
    if (step_ == nullptr) return missingParent("dockerBuild", "step");
    step_->DockerBuild = DockerBuild{};
    docker_ = &*step_->DockerBuild;
    return true;
  }
  return false;
}

bool Reader::indent14(std::string_view text) {
  if (inMatrix_ && !variant_.empty() && job_ != nullptr && job_->Strategy) {
    setMatrixValue(text);
    return true;
  }
  if (env_ != nullptr && step_ != nullptr && docker_ == nullptr && !inArtifacts_) {
    setEnvValue(*env_, text);
    return true;
  }
  if (inArtifacts_ && step_ != nullptr && isListItem(text)) {
    step_->Artifacts.push_back(itemValue(text));
    return true;
  }
  // Keys not matched here go on to the cache and docker rows below.
  if (step_ != nullptr && step_->DownloadArtifacts) {
    auto& d = *step_->DownloadArtifacts;
    if (StartsWith(text, "from:")) {
      d.From = valueOf(text, "from:");
      return true;
    }
    if (StartsWith(text, "to:")) {
      d.To = valueOf(text, "to:");
      return true;
    }
    if (StartsWith(text, "overwrite:")) {
      setBool(d.Overwrite, d.overwriteParseError, valueOf(text, "overwrite:"));
      return true;
    }
    if (text == "files:") {
      // Opens the list for dash lines at sixteen spaces. closeSections ends it at the next line of
      // fourteen spaces or fewer that is not "files:".
      inDownloadFiles_ = true;
      return true;
    }
  }
  if (step_ != nullptr && step_->Cache) {
    auto& c = *step_->Cache;
    if (StartsWith(text, "action:")) {
      c.Action = valueOf(text, "action:");
      return true;
    }
    if (StartsWith(text, "key:")) {
      c.Key = valueOf(text, "key:");
      return true;
    }
    if (text == "paths:") {
      inCachePaths_ = true;
      return true;
    }
    if (text == "restoreKeys:") {
      inCacheRestoreKeys_ = true;
      return true;
    }
    if (StartsWith(text, "overwrite:")) {
      setBool(c.Overwrite, c.overwriteParseError, valueOf(text, "overwrite:"));
      return true;
    }
    if (StartsWith(text, "failOnMiss:")) {
      setBool(c.FailOnMiss, c.failOnMissParseError, valueOf(text, "failOnMiss:"));
      return true;
    }
  }
  // Last because setDockerValue takes any line with a colon and would hide the rows above.
  if (docker_ != nullptr) {
    setDockerValue(text);
    return true;
  }
  return false;
}

bool Reader::indent16(std::string_view text) {
  // At most one of the three list flags below is set, since closeSections drops the others when
  // one of their keys opens.
  if (!isListItem(text)) return false;
  if (inDownloadFiles_ && step_ != nullptr && step_->DownloadArtifacts) {
    step_->DownloadArtifacts->Files.push_back(itemValue(text));
    return true;
  }
  if (inCachePaths_ && step_ != nullptr && step_->Cache) {
    step_->Cache->Paths.push_back(itemValue(text));
    return true;
  }
  if (inCacheRestoreKeys_ && step_ != nullptr && step_->Cache) {
    step_->Cache->RestoreKeys.push_back(itemValue(text));
    return true;
  }
  // Needs only an open docker section: "- A=1" below a bare "args:" appends "A=1", the bare key
  // itself having added nothing.
  if (docker_ != nullptr) {
    docker_->Args.push_back(itemValue(text));
    return true;
  }
  return false;
}

}  // namespace vrk::pipeline::reader_detail
