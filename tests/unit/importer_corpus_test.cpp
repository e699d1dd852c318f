// The importer against real CI files: every file of tests/importer/corpus is imported and judged
// against what expected.tsv says of it (valid, or refused for a reason that is true for that
// file), and every executable item of the source must come out either as a step or as a report.
// A table per system (valid / refused for a true reason / wrong) is printed on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "importer/import.h"
#include "pipeline/load.h"

#ifndef VRK_SOURCE_DIR
#error "VRK_SOURCE_DIR must name the source tree"
#endif

namespace vrk::importer {
namespace {

// The systems of the corpus, by folder.
struct SystemRule {
  std::string_view dir;
  std::string_view system;
};
constexpr SystemRule kSystems[] = {
    {"github", kGitHubActions},
    {"azure", kAzureDevOps},
    {"jenkins", kJenkins},
};

// Diagnostics by which a reader reports one executable item of the source that did not become a
// step (one diagnostic per item).
const std::set<std::string>& reportedStepCodes(std::string_view system) {
  static const std::map<std::string, std::set<std::string>, std::less<>> kCodes = {
      {kGitHubActions,
       {"github_checkout_omitted", "github_tool_setup", "github_local_auth",
        "github_action_semantics", "github_unknown_action", "github_empty_run", "github_condition",
        "github_expression_unsupported", "github_job_step_omitted",
        "github_reusable_workflow"}},
      {kAzureDevOps,
       {"azure_task", "azure_tool_setup", "azure_empty_script", "azure_condition",
        "azure_expression", "azure_step", "azure_template", "azure_job_step_omitted",
        "azure_step_omitted"}},
      {kJenkins, {"jenkins_step_omitted"}},
  };
  return kCodes.find(system)->second;
}

struct Entry {
  std::string file;  // relative to the corpus folder, e.g. jenkins/apache__maven__Jenkinsfile
  std::string expect;
  std::string reason;
  int64_t steps = 0;
};

std::string corpusDir() { return std::string(VRK_SOURCE_DIR) + "/tests/importer/corpus"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Entry> manifest() {
  std::vector<Entry> out;
  std::istringstream in(readFile(corpusDir() + "/expected.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = Split(line, "\t");
    if (f.size() < 4) {
      ADD_FAILURE() << "malformed manifest line: " << line;
      continue;
    }
    out.push_back(Entry{f[0], f[1], f[2], std::stoll(f[3])});
  }
  return out;
}

std::vector<const Diagnostic*> all(const Result& r) {
  std::vector<const Diagnostic*> out;
  for (const auto* list : {&r.Converted, &r.Warnings, &r.Unsupported, &r.Errors}) {
    for (const Diagnostic& d : *list) out.push_back(&d);
  }
  return out;
}

bool has(const Result& r, std::string_view code) {
  for (const Diagnostic* d : all(r)) {
    if (d->Code == code) return true;
  }
  return false;
}

// Why the result is wrong for the entry, or empty when it is right.
std::string judge(const Entry& e, std::string_view system, const Result& r) {
  if (e.expect == "valid") {
    if (!r.Valid) {
      std::string why = "refused:";
      for (const Diagnostic& d : r.Errors) why += " [" + d.Code + "] " + d.Message;
      return why;
    }
    // The text must stand on its own in our loader and validator.
    pipeline::ParseOptions opts{true, "corpus", "corpus", "Corpus", "pipeline.yaml"};
    auto parsed = pipeline::ParseWithOptions(r.YAML, opts);
    if (!parsed) return "generated text does not load: " + parsed.error().message();
    if (!pipeline::ValidateSpec(&parsed->Spec).Valid) return "generated text does not validate";
  } else {
    if (r.Valid) return "valid, expected refused (" + e.reason + ")";
    bool stagesLeft = r.Summary.Stages > 0;
    if (e.reason == "scripted" && !has(r, "jenkins_scripted")) return "refused, but not as scripted";
    if (e.reason == "nothing-executable" &&
        (stagesLeft || !(has(r, "nothing_executable") || has(r, "empty_stage_omitted") ||
                        has(r, "empty_job_omitted")))) {
      return "refused, but not for lack of executable steps";
    }
    if (e.reason == "template") {
      std::vector<const Diagnostic*> ds = all(r);
      bool template_ = std::any_of(ds.begin(), ds.end(), [](const Diagnostic* d) {
        return Contains(d->Code, "template");
      });
      if (stagesLeft || !template_) return "refused, but not for its templates";
    }
    if (e.reason == "scripted") return "";
  }
  // Every executable item of the source is a step or a report; none is lost on the way.
  int64_t reported = 0;
  // A cache action becomes two steps: a restore where it stood and a save at the end of the job.
  int64_t extra = 0;
  for (const Diagnostic* d : all(r)) {
    reported += reportedStepCodes(system).contains(d->Code);
    extra += d->Code == "github_cache_converted";
  }
  if (r.Summary.Steps - extra + reported != e.steps) {
    return "steps: " + std::to_string(r.Summary.Steps) + " converted + " +
           std::to_string(reported) + " reported != " + std::to_string(e.steps) + " in the source";
  }
  if (system == kJenkins) {
    int64_t infos = std::count_if(r.Converted.begin(), r.Converted.end(),
                                  [](const Diagnostic& d) { return d.Code == "jenkins_step"; });
    if (infos != r.Summary.Steps) {
      return std::to_string(infos) + " steps reported converted, " +
             std::to_string(r.Summary.Steps) + " in the result";
    }
  }
  return "";
}

struct Tally {
  int valid = 0, refused = 0, wrong = 0;
};

TEST(ImporterCorpus, EveryFileIsConvertedOrRefusedForATrueReason) {
  std::vector<Entry> entries = manifest();
  ASSERT_GE(entries.size(), 60u);
  std::map<std::string, Tally> tallies;
  std::ostringstream wrongs;
  for (const Entry& e : entries) {
    const SystemRule* rule = nullptr;
    for (const SystemRule& s : kSystems) {
      if (e.file.starts_with(std::string(s.dir) + "/")) rule = &s;
    }
    ASSERT_NE(rule, nullptr) << e.file;
    std::string text = readFile(corpusDir() + "/" + e.file);
    ASSERT_FALSE(text.empty()) << e.file;

    Result r = Analyze(rule->system, text);
    std::string why = judge(e, rule->system, r);
    Tally& t = tallies[std::string(rule->dir)];
    if (!why.empty()) {
      ++t.wrong;
      wrongs << "  " << e.file << ": " << why << "\n";
    } else {
      ++(e.expect == "valid" ? t.valid : t.refused);
    }
    EXPECT_EQ(why, "") << e.file << "\n" << ResultJson(r);
  }

  std::cout << "corpus: files / valid / refused for a true reason / wrong\n";
  for (const SystemRule& s : kSystems) {
    const Tally& t = tallies[std::string(s.dir)];
    std::cout << "  " << s.dir << ": " << (t.valid + t.refused + t.wrong) << " / " << t.valid
              << " / " << t.refused << " / " << t.wrong << "\n";
  }
  std::cout << "wrong:\n" << wrongs.str();
}

TEST(ImporterCorpus, SourcesNameEveryFile) {
  std::set<std::string> listed;
  std::istringstream in(readFile(corpusDir() + "/SOURCES"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = Split(line, "\t");
    ASSERT_EQ(f.size(), 4u) << line;
    EXPECT_EQ(f[3].size(), 40u) << "commit of " << f[0];
    listed.insert(f[0]);
  }
  for (const Entry& e : manifest()) EXPECT_TRUE(listed.contains(e.file)) << e.file;
}

}  // namespace
}  // namespace vrk::importer
