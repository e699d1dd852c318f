/*
 * Serves a project's pipelines over the HTTP API: listing, creating, reading, saving, validating
 * and deleting them, plus the templates and the analysis of a definition to be migrated.
 * HandleProjectPipelines picks a handler from path segments and method; the handler resolves the
 * project by its id anew and returns either reply data or an error. Two kinds of project run
 * through the same handlers: a managed one lists its pipelines in a registry file, a folder
 * project is described by the pipeline files it holds. Saving and validating share one check that
 * works from memory. Creating and deleting hold env.RegistryMu from reading the registry until it
 * is written.
 */
#include "server/pipelines.h"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>

#include "base/fs.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "base/time.h"
#include "importer/import.h"
#include "pipeline/issue_lines.h"
#include "pipeline/load.h"
#include "pipeline/readfile.h"
#include "server/run_form.h"
#include "server/run_jobs.h"

namespace vrk::server {

// Used when no template is named or the name is "blank". It is not an entry of PipelineTemplates,
// so the template list does not offer it.
const char kBlankPipeline[] = "schema: mirvek/v1\n\nstages: []\n";

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Every list is written as block items so that our own reader takes each template as it stands.
const char kBasic[] =
    "schema: mirvek/v1\n\nstages:\n  - name: build\n    jobs:\n      - name: test\n        steps:\n"
    "          - name: hello\n            run: echo hello\n";
const char kGo[] =
    "schema: mirvek/v1\n\nstages:\n  - name: test\n    jobs:\n      - name: go-test\n        steps:\n"
    "          - name: go test\n            run: go test ./...\n";
const char kNode[] =
    "schema: mirvek/v1\n\nstages:\n  - name: test\n    jobs:\n      - name: npm-test\n        steps:\n"
    "          - name: npm test\n            run: npm test\n";
const char kDocker[] =
    "schema: mirvek/v1\n\nstages:\n  - name: image\n    jobs:\n      - name: build\n        steps:\n"
    "          - name: docker build\n            run: docker build -t app:local .\n";
// The matrix has two variants, linux and windows, each setting its own "os", which the step reads
// as ${matrix.os}.
const char kMatrix[] =
    "schema: mirvek/v1\n\nstages:\n  - name: test\n    jobs:\n      - name: test\n"
    "        strategy:\n          matrix:\n            linux:\n              os: linux\n"
    "            windows:\n              os: windows\n        steps:\n"
    "          - name: echo matrix\n            run: echo ${matrix.os}\n";
const char kCache[] =
    "schema: mirvek/v1\n\nstages:\n  - name: build\n    jobs:\n      - name: cached\n        steps:\n"
    "          - name: restore cache\n            cache:\n              key: demo\n"
    "              paths:\n                - .cache\n              action: restore\n"
    "          - name: build\n            run: echo build\n";
const char kParameters[] =
    "schema: mirvek/v1\n\nparameters:\n  - name: target\n    default: dev\n\nstages:\n"
    "  - name: deploy\n    jobs:\n      - name: echo\n        steps:\n"
    "          - name: echo target\n            run: echo ${params.target}\n";
const char kArtifacts[] =
    "schema: mirvek/v1\n\nstages:\n  - name: package\n    jobs:\n      - name: package\n"
    "        steps:\n          - name: create artifact\n            run: echo artifact > artifact.txt\n"
    "            artifacts:\n              - artifact.txt\n";
const char kComplex[] =
    "schema: mirvek/v1\n\nstages:\n  - name: validate\n    jobs:\n      - name: lint\n        steps:\n"
    "          - name: Prepare lint folder\n            run: echo prepare\n"
    "          - name: Run dummy lint\n            run: echo lint\n"
    "  - name: package\n    jobs:\n      - name: package\n        steps:\n"
    "          - name: Publish package output\n            run: echo package > package.txt\n"
    "            artifacts:\n              - package.txt\n";

std::string generated(const std::string& title) { return "Create a local " + title + " pipeline."; }

// Only a project or registry that cannot be read fails the whole reply.
Result<Json> listPipelines(ServerEnv& env, std::string_view projectID) {
  auto project = ResolveProject(env, projectID);
  if (!project) return Fail(project.error());
  auto reg = ReadPipelineRegistry(*project);
  if (!reg) return Fail(reg.error());
  Json tiles = Json::array();
  for (const LocalPipeline& p : reg->Pipelines) {
    // A pipeline whose runs cannot be listed still gets its tile, built from an empty run list, so
    // one bad data folder does not hide the other pipelines.
    auto runs = ListPipelineBuilds(p.ID, *project);
    tiles.push_back(PipelineTile(p, runs ? *runs : std::vector<store::Build>{}));
  }
  return Json{{"pipelines", std::move(tiles)}};
}

Result<Json> createPipeline(ServerEnv& env, std::string_view projectID, const Request& req) {
  auto project = ResolveProject(env, projectID);
  if (!project) return Fail(project.error());
  auto body = DecodeBody(req.body);
  if (!body) return Fail(body.error());
  auto name = TextMember(*body, "name", "invalid request body");
  if (!name) return Fail(name.error());
  auto templ = TextMember(*body, "template", "invalid request body");
  if (!templ) return Fail(templ.error());
  auto yaml = TextMember(*body, "yaml", "invalid request body");
  if (!yaml) return Fail(yaml.error());
  // The false is the overwrite flag: a request from the UI cannot replace a definition file that
  // already exists.
  auto entry = CreatePipelineInProjectYAML(env, *templ, *name, *yaml, false, *project);
  if (!entry) return Fail(entry.error());
  return LocalPipelineJson(*entry);
}

// The issues of a text validated without its name line: issues the model's rules name by place
// get the line of that place, then every line is placed in the text as the editor sent it (which
// still holds the name line), those below the cut one further down.
void placeIssues(pipeline::validationOutput& v, std::string_view validated, int64_t cutLine) {
  pipeline::LocateIssueLines(validated, v);
  ShiftIssueLines(v, cutLine);
}

// An old definition kept a top-level name line (the name now lives in the registry). The first
// save after it moves the file's old text into a backup before writing the new one.
Status backUpNamedDefinition(const std::string& path, const std::string& file) {
  // With no file yet, the save has no old text to lose, so a missing file counts as success.
  if (!Exists(path)) return Ok();
  auto text = pipeline::ReadDefinitionFile(path, file);
  if (!text) return Ok();  // nothing readable to keep
  // Equal text means there was no top-level name line to cut. Since a save writes the text without
  // that line, later saves stop here and make no further backup.
  if (RemoveTopLevelYAMLName(*text) == *text) return Ok();
  const std::string backups = JoinPath(DirName(path), "backups");
  const std::string backup =
      JoinPath(backups, "pipeline-before-name-removal-" + FormatCompactUTC(Now()) + ".yaml");
  // A failure here or in the write below is returned, and savePipeline then stops before it
  // replaces the definition.
  if (Status made = MakeDirs(backups); !made) return Fail(made.error());
  return WriteFileAtomic(backup, *text);
}

// The definition of a pipeline as the editor shows it: without a top-level name line. A read
// never writes; the file itself loses the line (into a backup) at the next save.
Result<Json> readPipeline(ServerEnv& env, std::string_view projectID, std::string_view pipelineID) {
  auto project = ResolveProject(env, projectID);
  if (!project) return Fail(project.error());
  auto entry = ResolveProjectPipeline(pipelineID, *project);
  if (!entry) return Fail(entry.error());
  // The entry's File may have been edited by hand, so it is joined through ProjectPath again; a
  // path that leads outside gives the same error as an unknown id.
  auto path = ProjectPath(*project, entry->File);
  if (!path) return Fail("pipeline " + Quote(pipelineID) + " not found");
  auto text = pipeline::ReadDefinitionFile(*path, entry->File);
  if (!text) return Fail(text.error());
  // A folder's own file is shown as it is: its name line is the command line's pipeline name.
  std::string yaml = project->Folder ? std::move(*text) : RemoveTopLevelYAMLName(*text);
  // These options are not those of LoadOptionsFor: Managed and the registry name are set for a
  // folder project as well, and the file name is the entry's own rather than "mirvek-ci.yaml".
  pipeline::ParseOptions opts;
  opts.Managed = true;
  opts.ProjectID = project->ID;
  opts.PipelineID = entry->ID;
  opts.PipelineName = entry->Name;
  opts.FileName = entry->File;
  Json d = Json::object();
  d["file"] = entry->File;
  if (project->Folder) d["folder"] = true;
  d["id"] = entry->ID;
  d["name"] = entry->Name;
  d["jobs"] = RunJobsJson(yaml, opts);
  d["parameters"] = RunParametersJson(yaml, opts);
  // The text is moved into the reply last, because the jobs and parameters above are still worked
  // out from it.
  d["yaml"] = std::move(yaml);
  return d;
}

// Everything that can refuse the request (body, project, validation, entry, path) comes before the
// first write, so a refused save leaves the definition as it was.
Result<Json> savePipeline(ServerEnv& env, std::string_view projectID, std::string_view pipelineID,
                          const Request& req) {
  auto body = DecodeBody(req.body);
  if (!body) return Fail(body.error());
  auto yamlIn = TextMember(*body, "yaml", "invalid request body");
  if (!yamlIn) return Fail(yamlIn.error());
  auto force = BoolMember(*body, "force", "invalid request body");
  if (!force) return Fail(force.error());
  auto project = ResolveProject(env, projectID);
  if (!project) return Fail(project.error());
  // A folder's file is written byte for byte as sent, so the command line reads what was saved;
  // a managed pipeline's name line is cut (the name lives in the registry).
  const NameLineCut cut =
      project->Folder ? NameLineCut{std::string(*yamlIn), 0} : CutTopLevelYAMLName(*yamlIn);
  const std::string& yaml = cut.text;
  // An error here means that the project or pipeline could not be resolved. Faults in the text
  // itself come back as a value with Valid false, and only those can be overridden by "force".
  auto validation = ValidateManagedTempYAML(env, yaml, projectID, pipelineID);
  if (!validation) return Fail(validation.error());
  // With "force" an invalid text is saved all the same, and the reply still carries its issues
  // under "validation".
  if (!validation->Valid && !*force) return Fail("validation failed");
  placeIssues(*validation, yaml, cut.line);
  auto entry = ResolveProjectPipeline(pipelineID, *project);
  if (!entry) return Fail(entry.error());
  auto path = ProjectPath(*project, entry->File);
  if (!path) return Fail("pipeline " + Quote(pipelineID) + " not found");
  if (!project->Folder) {
    // The backup reads the file on disk, so it has to run before the write below replaces that
    // text.
    if (Status b = backUpNamedDefinition(*path, entry->File); !b) return Fail(b.error());
  }
  if (Status w = WriteFileAtomic(*path, yaml); !w) return Fail(w.error());
  Json d = Json::object();
  d["id"] = entry->ID;
  d["name"] = entry->Name;
  d["validation"] = ValidationOutputJson(*validation);
  return d;
}

// Checks the text in the request or, when there is none, the stored definition. Nothing is saved
// either way.
Result<Json> validatePipeline(ServerEnv& env, std::string_view projectID,
                              std::string_view pipelineID, const Request& req) {
  std::string sent;
  // Parsing is lenient, unlike in savePipeline: malformed JSON gives a discarded value that is not
  // an object, so it ends up like a missing or non-string "yaml", with the stored text being
  // checked.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    if (const nlohmann::json* v = FindKeyFold(body, "yaml"); v && v->is_string()) {
      sent = v->get<std::string>();
    }
  }
  // The stored text is validated as the editor shows it: without its name line.
  NameLineCut cut;
  // An empty "yaml" string counts as not sent, too.
  if (sent.empty()) {
    auto stored = readPipeline(env, projectID, pipelineID);
    if (!stored) return Fail(stored.error());
    // cut.line stays 0 although readPipeline may have removed a name line: the editor shows that
    // same shortened text, so line numbers already agree with it.
    sent = cut.text = (*stored)["yaml"].get<std::string>();
  } else if (auto project = ResolveProject(env, projectID); !project || !project->Folder) {
    // An unresolved project also lands here; the validation below resolves it again and returns
    // the error.
    cut = CutTopLevelYAMLName(sent);
  } else {
    cut.text = sent;  // a folder's file keeps its name line
  }
  auto validation = ValidateManagedTempYAML(env, cut.text, projectID, pipelineID);
  if (!validation) return Fail(validation.error());
  placeIssues(*validation, cut.text, cut.line);
  return ValidationOutputJson(*validation);
}

Result<Json> deletePipeline(ServerEnv& env, std::string_view projectID, std::string_view segment) {
  auto project = ResolveProject(env, projectID);
  if (!project) return Fail(project.error());
  // The path segment goes through the same slug step that made the id at creation, and only the
  // slug is used from here on, both to find the entry and to name the folder to remove.
  auto slug = Slugify(segment);
  if (!slug) return Fail(slug.error());
  if (project->Folder) {
    return Fail("the pipelines of a folder project are its files; remove the file from the folder instead");
  }
  // Held from the read to the write, so that a pipeline created by another request in between is
  // not dropped when the shortened list is written back.
  Lock lock(env.RegistryMu);
  auto reg = ReadPipelineRegistry(*project);
  if (!reg) return Fail(reg.error());
  auto it = std::find_if(reg->Pipelines.begin(), reg->Pipelines.end(),
                         [&](const LocalPipeline& p) { return p.ID == *slug; });
  if (it == reg->Pipelines.end()) return Fail("pipeline " + Quote(*slug) + " not found");
  // A copy, because erasing invalidates the iterator and the entry's File is still needed
  // afterwards.
  const LocalPipeline gone = *it;
  reg->Pipelines.erase(it);
  // The registry is written before any file is removed: if this write fails, the definition and
  // the runs are still on disk. If removing fails later, the pipeline is already gone from the
  // list.
  if (Status w = WritePipelineRegistry(*project, *reg); !w) return Fail(w.error());
  // Only files inside the project are ever removed, whatever a hand-edited entry says.
  if (auto file = ProjectPath(*project, gone.File)) (void)::unlink(file->c_str());
  // The folder is built from the slug and not from the entry's Directory, so a Directory changed
  // by hand does not redirect this recursive removal. The separate unlink above covers a File kept
  // somewhere else in the project.
  if (Status r = RemoveAll(JoinPath(JoinPath(project->Path, "pipelines"), *slug)); !r) {
    return Fail(r.error());
  }
  return Json{{"id", *slug}};
}

// Content is left out of the list; a client picks a template by its "name", which createPipeline
// takes as "template".
Result<Json> templatesData() {
  Json list = Json::array();
  for (const PipelineTemplate& t : PipelineTemplates()) {
    list.push_back(Json{{"name", t.Name}, {"title", t.Title}, {"description", t.Description}});
  }
  return Json{{"templates", std::move(list)}};
}

Result<Json> analyzeMigration(const Request& req) {
  // A longer body is cut at the limit rather than refused for its size. An object that loses its
  // closing brace this way no longer parses, so the client gets the parse error below.
  const std::string_view body = std::string_view(req.body).substr(0, kMaxMigrationBody);
  nlohmann::json doc;
  // The throwing form of parse is used here because the exception's text becomes part of the
  // reply.
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail("Invalid migration request: " + JsonParseMessage(e.what()));
  }
  if (!doc.is_object()) return Fail("Invalid migration request: expected a JSON object");
  auto source = TextMember(doc, "sourceSystem", "Invalid migration request");
  if (!source) return Fail(source.error());
  auto content = TextMember(doc, "content", "Invalid migration request");
  if (!content) return Fail(content.error());
  // The importer hands its result over as JSON text, which is parsed again so that it is nested in
  // the reply as data and not as one string.
  return Json::parse(importer::ResultJson(importer::Analyze(*source, *content)));
}

}  // namespace

// Built once on the first call and kept for the life of the process, so callers may hold
// references to its entries. The contents carry no top-level name line, as managed definitions
// need.
const std::vector<PipelineTemplate>& PipelineTemplates() {
  static const std::vector<PipelineTemplate> templates = {
      {"basic", "Basic", "Simple local pipeline with one stage and one job.", kBasic},
      {"go", "Go", generated("Go"), kGo},
      {"node", "Node", generated("Node"), kNode},
      {"docker", "Docker", generated("Docker"), kDocker},
      {"matrix", "Matrix", "Run the same job for multiple variants.", kMatrix},
      {"cache", "Cache", generated("Cache"), kCache},
      {"parameters", "Parameters", generated("Parameters"), kParameters},
      {"artifacts", "Artifacts", generated("Artifacts"), kArtifacts},
      {"complex", "Complex dummy / UI test pipeline", generated("Complex dummy / UI test pipeline"),
       kComplex},
  };
  return templates;
}

// Adds a name to a template meant to be used outside a registry. For "go", "schema:
// mirvek/v1\n\nstages:..." becomes "schema: mirvek/v1\nname: local-go\n\nstages:...", so the
// schema line stays first.
std::string WithStandaloneName(std::string_view text, std::string_view templateName) {
  for (const std::string& line : Split(text, "\n")) {
    // Lines are compared untrimmed, so an indented "- name: build" of a stage or job does not
    // count as the pipeline's own name.
    if (StartsWith(line, "name:")) return std::string(text);
  }
  const std::string nameLine = "name: local-" + std::string(templateName) + "\n";
  if (!StartsWith(text, "schema:")) return nameLine + std::string(text);
  const size_t end = text.find('\n');
  // A lone schema line without a line break needs one added, or the name would be joined to its
  // end.
  if (end == std::string_view::npos) return std::string(text) + "\n" + nameLine;
  return std::string(text.substr(0, end + 1)) + nameLine + std::string(text.substr(end + 1));
}

const std::vector<PipelineTemplate>& StandalonePipelineTemplates() {
  static const std::vector<PipelineTemplate> templates = [] {
    // Works on a copy, since the shared list has to stay without names for managed projects.
    std::vector<PipelineTemplate> out = PipelineTemplates();
    for (PipelineTemplate& t : out) t.Content = WithStandaloneName(t.Content, t.Name);
    return out;
  }();
  return templates;
}

NameLineCut CutTopLevelYAMLName(std::string_view text) {
  NameLineCut cut;
  cut.text.reserve(text.size());
  int64_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The line break belongs to the line, so kept lines are copied byte for byte, including "\r\n"
    // endings and a last line without a break.
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    ++number;
    // A leading space marks a line as nested, and a list item such as "- name: x" fails the match
    // because of its dash. Once a line has been cut, later matches are kept as text.
    if (cut.line == 0 && !line.starts_with(" ") && TrimSpace(line).starts_with("name:")) {
      cut.line = number;
    } else {
      cut.text.append(line);
    }
    pos = end;
  }
  return cut;
}

std::string RemoveTopLevelYAMLName(std::string_view text) { return CutTopLevelYAMLName(text).text; }

namespace {

// A folder project keeps no registry: a new pipeline is a new file among its pipeline files. The
// folder is the user's, so nothing already there is ever replaced.
Result<LocalPipeline> createFolderPipeline(const Project& project, const std::string& slug,
                                           std::string_view name, const std::string& definition) {
  const std::string exists = "Pipeline " + Quote(name) + " already exists. Choose a different name.";
  // This id belongs to the pipeline file at the folder's root, so a second file with the same stem
  // would give two pipelines one id.
  if (slug == kFolderPipelineID) return Fail(exists);
  const std::string file = std::string(kFolderPipelinesDir) + "/" + slug + ".yaml";
  const std::string path = JoinPath(project.Path, file);
  if (Exists(path)) return Fail(exists);
  if (Status made = MakeDirs(DirName(path)); !made) return Fail(made.error());
  if (Status w = WriteFileAtomic(path, definition); !w) return Fail(w.error());
  // The folder is scanned again so that the caller gets the entry exactly as later listings will
  // show it, instead of one put together here.
  auto reg = ReadPipelineRegistry(project);
  if (!reg) return Fail(reg.error());
  for (const LocalPipeline& p : reg->Pipelines) {
    if (p.ID == slug) return p;
  }
  return Fail(exists);
}

}  // namespace

// The definition comes from the first source that applies: the reviewed text, the blank pipeline,
// then the named template. A non-empty reviewed text therefore wins even when a template is named
// as well. It is settled before the lock is taken and before anything is written.
Result<LocalPipeline> CreatePipelineInProjectYAML(ServerEnv& env, std::string_view templateName,
                                                  std::string_view name,
                                                  std::string_view reviewedYAML, bool overwrite,
                                                  const Project& project) {
  if (TrimSpace(name).empty()) return Fail("Pipeline name is required.");
  std::string definition;
  if (!reviewedYAML.empty()) {
    definition = RemoveTopLevelYAMLName(reviewedYAML);
    pipeline::ParseOptions opts;
    opts.Managed = true;
    // The reviewed text has just lost its name line, so the parser is given the requested name
    // instead.
    opts.PipelineName = std::string(name);
    opts.FileName = "pipeline.yaml";
    auto parsed = pipeline::ParseWithOptions(definition, opts);
    if (!parsed) return Fail(Error::Wrap("Imported pipeline is invalid: " + parsed.error().message(), parsed.error()));
    // Parsing alone does not settle it: a text that parses can still break the model's rules,
    // which are checked here. Only the first broken rule is reported.
    pipeline::ValidationResult checked = pipeline::ValidateSpec(&parsed->Spec);
    if (!checked.Valid) {
      const std::string first = checked.Errors.empty() ? "" : checked.Errors.front().Message;
      return Fail("Imported pipeline is invalid: " + first);
    }
  } else if (templateName.empty() || templateName == "blank") {
    definition = kBlankPipeline;
  } else {
    const auto& all = PipelineTemplates();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const PipelineTemplate& t) { return t.Name == templateName; });
    if (it == all.end()) return Fail("unknown template " + Quote(templateName));
    definition = it->Content;
  }
  auto slug = Slugify(name);
  if (!slug) return Fail(slug.error());

  // Covers the duplicate checks and the writes together, so two requests for the same name cannot
  // both pass the checks. The mutex is recursive, so a caller that already holds it on this thread
  // can call in.
  Lock lock(env.RegistryMu);
  // The overwrite flag is not passed on: in a folder project an existing file is refused whatever
  // the caller asked for.
  if (project.Folder) return createFolderPipeline(project, *slug, name, definition);
  auto reg = ReadPipelineRegistry(project);
  if (!reg) return Fail(reg.error());
  // For the slug "nightly" the folder is "pipelines/nightly", the definition
  // "pipelines/nightly/pipeline.yaml" and the data folder "pipelines/nightly/.mirvek-ci".
  const std::string dir = "pipelines/" + *slug;
  const std::string file = dir + "/pipeline.yaml";
  const std::string exists = "Pipeline " + Quote(name) + " already exists. Choose a different name.";
  for (const LocalPipeline& p : reg->Pipelines) {
    // The file is compared as well as the id, because an entry edited by hand may have another id
    // and still point at this definition.
    if (p.ID == *slug || p.File == file) return Fail(exists);
  }
  const std::string path = JoinPath(project.Path, file);
  // Reached when a definition lies on disk without a registry entry. Overwrite replaces such a
  // file, but it does not get past an existing entry, which is refused above.
  if (Exists(path) && !overwrite) return Fail(exists);
  if (Status made = MakeDirs(DirName(path)); !made) return Fail(made.error());
  if (Status w = WriteFileAtomic(path, definition); !w) return Fail(w.error());
  const std::string data = JoinPath(JoinPath(project.Path, dir), ".mirvek-ci");
  for (const char* sub : {"builds", "logs", "artifacts", "snapshots", "snapshot-content", "cache"}) {
    if (Status made = MakeDirs(JoinPath(data, sub)); !made) return Fail(made.error());
  }
  LocalPipeline entry;
  entry.ID = *slug;
  entry.Name = std::string(name);
  entry.File = file;
  entry.Directory = dir;
  entry.Definition = file;
  entry.CreatedAt = FormatRFC3339(Now());
  entry.CreatedBy = "ui";
  reg->Pipelines.push_back(entry);
  // Written last, so the pipeline is listed only once its definition and data folders exist.
  if (Status w = WritePipelineRegistry(project, *reg); !w) return Fail(w.error());
  return entry;
}

// For a folder project only the file name is set. A managed pipeline takes its name from the
// registry entry, because its text holds no name line.
pipeline::ParseOptions LoadOptionsFor(const Project& project, const LocalPipeline& entry) {
  pipeline::ParseOptions opts;
  opts.FileName = "mirvek-ci.yaml";
  // A folder's files are read as the command line reads them: their own name lines count.
  if (project.Folder) return opts;
  opts.Managed = true;
  opts.ProjectID = project.ID;
  opts.PipelineID = entry.ID;
  opts.PipelineName = entry.Name;
  return opts;
}

Result<pipeline::validationOutput> ValidateManagedTempYAML(ServerEnv& env, std::string_view text,
                                                           std::string_view projectID,
                                                           std::string_view pipelineID) {
  auto project = ResolveProject(env, projectID);
  if (!project) return Fail(project.error());
  auto entry = ResolveProjectPipeline(pipelineID, *project);
  if (!entry) return Fail(entry.error());
  return ValidateTempYAML(text, LoadOptionsFor(*project, *entry), entry->Name);
}

// Faults in the text are returned as a value with Valid false and its Errors filled; this function
// itself returns no error. fallbackName is shown unless the loaded pipeline has a name of its own.
Result<pipeline::validationOutput> ValidateTempYAML(std::string_view text,
                                                    const pipeline::ParseOptions& opts,
                                                    std::string fallbackName) {
  pipeline::validationOutput out;
  out.PipelineFile = "mirvek-ci.yaml";
  out.Pipeline = std::move(fallbackName);
  // Only warnings are taken from this parse. A failure is passed over here, since Valid and Errors
  // are decided by the load below.
  if (auto parsed = pipeline::ParseWithOptions(text, opts)) {
    for (const pipeline::Diagnostic& w : parsed->Warnings) {
      out.Warnings.push_back(pipeline::validationIssueFromWarning(w));
    }
  }
  // Checked from memory as the file would be on its own in an empty folder: nothing is written
  // for a validation, so nothing can be left behind by one.
  auto loaded = pipeline::LoadText(text, opts.FileName, pipeline::kNoFolder, opts);
  out.Valid = loaded.has_value();
  if (loaded) {
    if (!loaded->Name.empty()) out.Pipeline = loaded->Name;
  } else {
    out.Errors = pipeline::validationIssuesFromError(&loaded.error());
  }
  return out;
}

// Collects what an operation needs to treat one pipeline as a root pipeline and runs op before
// returning. The struct is a local passed by reference, so op must copy whatever it keeps beyond
// the call.
Result<Json> WithProjectPipelineAsRoot(ServerEnv& env, std::string_view projectID,
                                       std::string_view pipelineID,
                                       const std::function<Result<Json>(const PipelineAsRoot&)>& op) {
  auto project = ResolveProject(env, projectID);
  if (!project) return Fail(project.error());
  auto entry = ResolveProjectPipeline(pipelineID, *project);
  if (!entry) return Fail(entry.error());
  PipelineAsRoot root;
  // An entry without a Directory falls back to the standard place: id "nightly" gives
  // "<project>/pipelines/nightly".
  root.Folder = entry->Directory.empty()
                    ? JoinPath(JoinPath(project->Path, "pipelines"), entry->ID)
                    : JoinPath(project->Path, entry->Directory);
  auto path = ProjectPath(*project, entry->File);
  if (!path) return Fail("pipeline " + Quote(pipelineID) + " not found");
  auto text = pipeline::ReadDefinitionFile(*path, entry->File);
  if (!text) return Fail(text.error());
  if (!IsDir(root.Folder)) return Fail("open " + root.Folder + ": " + ErrnoText(ENOENT));
  // The moves empty project, entry, path and text, so every use of them has to stay above this
  // point.
  root.ProjectEntry = std::move(*project);
  root.Entry = std::move(*entry);
  root.DefinitionPath = std::move(*path);
  // The operation sees the root file's usual name, whatever the definition is called on disk.
  root.DefinitionName = "mirvek-ci.yaml";
  root.Text = std::move(*text);
  return op(root);
}

// Registers the two paths that belong to no project; those below a project go through
// HandleProjectPipelines.
void AddPipelineRoutes(Router& router, ServerEnv& env) {
  router.Exact("/api/templates",
               JsonGet(LoggedData(env, "templates listed", [](const Request&) { return templatesData(); })));
  router.Exact("/api/migrations/analyze", JsonPost(analyzeMigration));
}

// segs[0] is the project id and segs[1] is skipped unread, so the caller must pass at least two
// segments. {"p1", "pipelines", "nightly", "yaml"} leaves rest as {"nightly", "yaml"}: the id,
// then what is asked of it.
void HandleProjectPipelines(ServerEnv& env, const std::vector<std::string>& segs,
                            const Request& req, Reply& r) {
  const std::string project = segs[0];
  const std::vector<std::string> rest(segs.begin() + 2, segs.end());
  // Wraps the handler and calls it at once with this request, so the lambdas below may capture
  // locals by reference.
  auto logged = [&](const char* name, auto fn) { return LoggedData(env, name, fn)(req); };
  if (rest.empty()) {
    if (req.method == "GET") {
      return ReplyGet(r, logged("pipelines listed", [&](const Request&) { return listPipelines(env, project); }));
    }
    if (req.method == "POST") {
      return ReplyPost(r, logged("pipeline created", [&](const Request& q) { return createPipeline(env, project, q); }));
    }
    return WriteNotFound(r);
  }
  const std::string id = rest[0];
  if (rest.size() == 1) {
    if (req.method == "DELETE") {
      return ReplyDelete(r, logged("pipeline deleted", [&](const Request&) { return deletePipeline(env, project, id); }));
    }
    if (req.method == "GET") {
      return ReplyGet(r, logged("pipeline opened", [&](const Request&) { return readPipeline(env, project, id); }));
    }
    return WriteMethodNotAllowed(r);
  }
  const std::string& what = rest[1];
  if (rest.size() == 2 && what == "yaml") {
    // The same data as opening the pipeline, but without the "pipeline opened" log wrapper.
    if (req.method == "GET") return ReplyGet(r, readPipeline(env, project, id));
    if (req.method == "POST") {
      return ReplyPost(r, logged("pipeline edited", [&](const Request& q) { return savePipeline(env, project, id, q); }));
    }
    // PUT is told that the method is not allowed, while other unsupported methods on this path get
    // not found.
    if (req.method == "PUT") return WriteMethodNotAllowed(r);
    return WriteNotFound(r);
  }
  if (rest.size() == 2 && what == "validate") {
    if (req.method == "POST") return ReplyPost(r, validatePipeline(env, project, id, req));
    return WriteNotFound(r);
  }
  if (what == "run" || what == "runs" || what == "status" || what == "plan" || what == "snapshots") {
    if (env.PipelineSubroutes) {
      // The handler gets the segments from "what" onwards, so {"nightly", "runs", "7"} arrives as
      // {"runs", "7"}, and it sees every method and any depth. If none is set, the request ends as
      // not found.
      return env.PipelineSubroutes(project, id, std::vector<std::string>(rest.begin() + 1, rest.end()), req, r);
    }
  }
  WriteNotFound(r);
}

}  // namespace vrk::server
