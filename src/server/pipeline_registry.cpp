/*
 * Finds the pipelines of a project, the folders each one uses and its recorded builds, and shapes
 * them as JSON. A managed project lists its pipelines in project.json, while the list of a folder
 * project is made from its files on each read. ResolveProjectPipeline looks an id up in that list,
 * and ResolvePipelineRuntimePaths builds the paths from the entry; ResolvePipelineLogPath then
 * holds log references inside the data root among them. ListPipelineBuilds returns the newest run
 * first, and PipelineTile depends on that order.
 */
#include "server/pipeline_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/fs.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "base/time.h"
#include "pipeline/model.h"
#include "store/build_json.h"
#include "store/ids.h"
#include "store/store.h"

namespace vrk::server {

namespace {

constexpr char kRegistryFile[] = "project.json";

std::string timeText(const std::optional<Time>& t) { return t ? FormatRFC3339Nano(*t) : ""; }

// The modification time in whole seconds, or an empty text when the file cannot be examined.
std::string modifiedText(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return FormatRFC3339(Time(std::chrono::seconds(st.st_mtim.tv_sec)));
}

LocalPipeline folderEntry(const Project& project, std::string id, std::string name, std::string file) {
  LocalPipeline p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  // Copied here because the same text is moved into Definition below; after that only p.File still
  // holds it.
  p.File = file;
  p.Directory = ".";
  p.Definition = std::move(file);
  p.CreatedAt = modifiedText(JoinPath(project.Path, p.File));
  // PipelineTile looks for this very word to mark the entry as a folder's file.
  p.CreatedBy = "folder";
  return p;
}

// The pipeline files of a folder project, as registry entries (nothing is written).
LocalPipelineRegistry folderPipelines(const Project& project) {
  LocalPipelineRegistry reg;
  reg.ID = project.ID;
  reg.Name = project.Name;
  reg.Description = project.Description;
  // The folder's own pipeline is added before the others, so it heads the list whatever their
  // names are.
  if (IsRegularFile(JoinPath(project.Path, pipeline::kPipelineFileName))) {
    reg.Pipelines.push_back(
        folderEntry(project, kFolderPipelineID, pipeline::kPipelineFileName, pipeline::kPipelineFileName));
  }
  std::vector<std::string> stems;
  if (DIR* dir = ::opendir(JoinPath(project.Path, kFolderPipelinesDir).c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (!name.ends_with(".yaml")) continue;
      std::string stem(name.substr(0, name.size() - 5));
      // "deploy.yaml" gives the id "deploy". A stem equal to the id of the folder's own pipeline
      // would make that id ambiguous, and one without the slug shape could not pass
      // ListPipelineBuilds, so both are left out.
      if (stem == kFolderPipelineID || !store::HasIDShape(store::IDShape::Slug, stem)) continue;
      stems.push_back(std::move(stem));
    }
    ::closedir(dir);
  }
  // readdir gives names in no set order; sorting keeps the list the same from one read to the
  // next.
  std::sort(stems.begin(), stems.end());
  for (const std::string& stem : stems) {
    const std::string file = std::string(kFolderPipelinesDir) + "/" + stem + ".yaml";
    // Leaves out a directory whose name ends in ".yaml".
    if (!IsRegularFile(JoinPath(project.Path, file))) continue;
    reg.Pipelines.push_back(folderEntry(project, stem, stem, file));
  }
  return reg;
}

}  // namespace

Status WriteAtomicFile(const std::string& path, std::string_view data, mode_t mode) {
  if (Status made = MakeDirs(DirName(path)); !made) return made;
  return WriteFileAtomic(path, data, /*sync=*/true, mode);
}

Result<LocalPipelineRegistry> ReadPipelineRegistry(const Project& project) {
  if (project.Folder) return folderPipelines(project);
  LocalPipelineRegistry reg;
  const std::string path = JoinPath(project.Path, kRegistryFile);
  Result<std::string> data = ReadFile(path);
  if (!data) {
    // A project without the file simply has no pipelines yet. Any other read error is passed on,
    // so that it is not taken for an empty list.
    if (data.error().Is(ErrorKind::NotExist)) return reg;
    return Fail(data.error());
  }
  // With exceptions off, text that does not parse comes back as a discarded value, which the next
  // check turns into an error.
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("invalid pipeline registry " + path + ": not a JSON object");
  }
  for (auto [field, key] : {std::pair{&reg.ID, "id"}, {&reg.Name, "name"},
                            {&reg.Description, "description"}}) {
    auto v = TextMember(doc, key, "invalid pipeline registry " + path);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  const nlohmann::json* list = FindKeyFold(doc, "pipelines");
  // WritePipelineRegistry stores null for an empty list, so null has to read as no pipelines.
  if (list == nullptr || list->is_null()) return reg;
  if (!list->is_array()) return Fail("invalid pipeline registry " + path + ": pipelines must be a list");
  for (const nlohmann::json& item : *list) {
    // One bad entry fails the whole read. Skipping it would drop it for good at the next write,
    // which replaces the full list.
    if (!item.is_object()) return Fail("invalid pipeline registry " + path + ": entry must be an object");
    LocalPipeline p;
    for (auto [field, key] :
         {std::pair{&p.ID, "ID"}, {&p.Name, "Name"}, {&p.File, "File"}, {&p.Directory, "Directory"},
          {&p.Definition, "Definition"}, {&p.CreatedAt, "CreatedAt"}, {&p.CreatedBy, "CreatedBy"}}) {
      auto v = TextMember(item, key, "invalid pipeline registry " + path);
      if (!v) return Fail(v.error());
      *field = std::move(*v);
    }
    reg.Pipelines.push_back(std::move(p));
  }
  return reg;
}

// The registry file is written with these keys and ReadPipelineRegistry reads them back, so a key
// has to change in both places.
Json LocalPipelineJson(const LocalPipeline& p) {
  Json j = Json::object();
  j["ID"] = p.ID;
  j["Name"] = p.Name;
  j["File"] = p.File;
  j["Directory"] = p.Directory;
  j["Definition"] = p.Definition;
  j["CreatedAt"] = p.CreatedAt;
  j["CreatedBy"] = p.CreatedBy;
  return j;
}

// Replaces the whole file, so `registry` must hold every pipeline that is to stay. Id, name and
// description come from `project`; those in `registry` are not used.
Status WritePipelineRegistry(const Project& project, LocalPipelineRegistry registry) {
  if (Status made = MakeDirs(JoinPath(project.Path, "pipelines")); !made) return made;
  Json doc = Json::object();
  if (!project.ID.empty()) doc["id"] = project.ID;
  if (!project.Name.empty()) doc["name"] = project.Name;
  if (!project.Description.empty()) doc["description"] = project.Description;
  if (registry.Pipelines.empty()) {
    doc["pipelines"] = nullptr;
  } else {
    Json list = Json::array();
    for (const LocalPipeline& p : registry.Pipelines) list.push_back(LocalPipelineJson(p));
    doc["pipelines"] = std::move(list);
  }
  return WriteAtomicFile(JoinPath(project.Path, kRegistryFile), doc.dump(2), 0644);
}

std::optional<std::string> ProjectPath(const Project& project, std::string_view rel) {
  // Only a relative path with forward slashes is taken; an empty one is refused as well.
  if (rel.empty() || rel.starts_with("/") || rel.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  for (const std::string& part : Split(rel, "/")) {
    // Only a whole part counts: "a/../b" is refused, "a..b" is not.
    if (part == "..") return std::nullopt;
  }
  std::string path = JoinPath(project.Path, rel);
  auto real = RealRelativePath(project.Path, path);
  // An error and an answer without a value both refuse the path. What is returned in the end is
  // the joined path, not the resolved one.
  if (!real || !real->has_value()) return std::nullopt;
  return path;
}

Result<LocalPipeline> ResolveProjectPipeline(std::string_view id, const Project& project) {
  auto reg = ReadPipelineRegistry(project);
  if (!reg) return Fail(reg.error());
  for (const LocalPipeline& p : reg->Pipelines) {
    if (p.ID != id) continue;
    // A hand-edited entry must not send reads, writes or runs outside the project.
    auto inside = [&](const std::string& rel) { return rel.empty() || ProjectPath(project, rel); };
    if (!inside(p.File) || !inside(p.Directory) ||
        !store::IsValidBuildID(p.ID)) {
      // Ends the search with the same "not found" as an unknown id. A later entry with this id is
      // not tried.
      break;
    }
    return p;
  }
  return Fail("pipeline " + Quote(id) + " not found");
}

Result<PipelineRuntimePaths> ResolvePipelineRuntimePaths(std::string_view id,
                                                         const Project& project) {
  // The lookup comes first so that the id and the file have passed its checks before they become
  // part of a path.
  auto entry = ResolveProjectPipeline(id, project);
  if (!entry) return Fail(entry.error());
  PipelineRuntimePaths r;
  r.ProjectRoot = project.Path;
  // Taken from the entry's File, not from its Definition member.
  r.Definition = JoinPath(project.Path, entry->File);
  if (project.Folder) {
    // The folder's own pipeline runs in the folder and keeps its runs where `vrk run` does; a
    // further pipeline runs in the folder too, with a data folder of its own beside its file.
    r.PipelineRoot = project.Path;
    r.Workspace = project.Path;
    r.DataRoot = PipelineDataRoot(project, entry->ID);
    // Set only for the folder's own pipeline; for a further one it keeps its default.
    if (entry->ID == kFolderPipelineID) r.CommandLineDataRoot = store::kDefaultRoot;
  } else {
    // In a project at /p the pipeline "web" gets /p/pipelines/web as its root and
    // /p/pipelines/web/workspace to run in.
    r.PipelineRoot = JoinPath(JoinPath(project.Path, "pipelines"), entry->ID);
    r.Workspace = JoinPath(r.PipelineRoot, "workspace");
    r.DataRoot = PipelineDataRoot(project, entry->ID);
  }
  // These paths are only worked out here; no folder is created.
  r.BuildsDir = JoinPath(r.DataRoot, "builds");
  r.LogsDir = JoinPath(r.DataRoot, "logs");
  r.ArtifactsDir = JoinPath(r.DataRoot, "artifacts");
  r.SnapshotsDir = JoinPath(r.DataRoot, "snapshots");
  r.CacheDir = JoinPath(r.DataRoot, "cache");
  return r;
}

// Both ResolvePipelineRuntimePaths and ListPipelineBuilds take the data folder from here, so runs
// are listed where they are written. The id goes into the path unchecked: callers have to check it
// first.
std::string PipelineDataRoot(const Project& project, std::string_view id) {
  if (project.Folder) {
    if (id == kFolderPipelineID) return JoinPath(project.Path, store::kDefaultRoot);
    return JoinPath(JoinPath(project.Path, kFolderPipelinesDir), id);
  }
  return JoinPath(JoinPath(JoinPath(project.Path, "pipelines"), id), store::kDefaultRoot);
}

Result<std::vector<store::Build>> ListPipelineBuilds(std::string_view id, const Project& project) {
  std::vector<store::Build> runs;
  // The identifier names one folder below "pipelines" and nothing else.
  if (!store::HasIDShape(store::IDShape::Slug, id)) return Fail("invalid name/id " + Quote(id));
  const store::Store st = store::New(PipelineDataRoot(project, id));
  DIR* dir = ::opendir(st.BuildsDir().c_str());
  if (dir == nullptr) {
    // A pipeline that has not run yet has no builds folder, which means an empty list and not an
    // error.
    if (errno == ENOENT || errno == ENOTDIR) return runs;
    return Fail("read " + st.BuildsDir() + ": " + ErrnoText(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // The length check leaves out a file named just ".json", whose build id would be empty.
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string buildID = name.substr(0, name.size() - 5);
    // Folders named like records are skipped, as are records that do not read.
    if (!IsRegularFile(st.BuildPath(buildID))) continue;
    auto b = st.LoadBuild(buildID);
    if (!b) continue;
    store::NormalizeBuild(*b);
    // A record that names no pipeline belongs to the one whose folder it was found in.
    if (b->PipelineID.empty()) b->PipelineID = std::string(id);
    runs.push_back(std::move(*b));
  }
  // Newest first, as PipelineTile expects.
  std::stable_sort(runs.begin(), runs.end(), [](const store::Build& a, const store::Build& b) {
    return a.StartedAt > b.StartedAt;
  });
  return runs;
}

Json PipelineTile(const LocalPipeline& entry, const std::vector<store::Build>& runs) {
  Json t = Json::object();
  t["id"] = entry.ID;
  t["name"] = entry.Name;
  if (!entry.File.empty()) t["file"] = entry.File;
  t["createdAt"] = entry.CreatedAt;
  // A folder's file: the page offers no delete (the server refuses it; the file is the user's).
  if (entry.CreatedBy == "folder") t["folder"] = true;
  if (runs.empty()) {
    t["latestStatus"] = "unknown";
  } else {
    // Right only while `runs` is ordered newest first, as ListPipelineBuilds returns it.
    const store::Build& latest = runs.front();
    if (!latest.BuildID.empty()) t["latestBuildId"] = latest.BuildID;
    t["latestStatus"] = latest.Status;
    // A start time that was not recorded is left out instead of being shown as the zero date.
    if (!IsZero(latest.StartedAt)) t["latestStartedAt"] = FormatRFC3339Nano(latest.StartedAt);
    if (latest.FinishedAt) t["latestFinishedAt"] = timeText(latest.FinishedAt);
    if (!latest.Duration.empty()) t["duration"] = latest.Duration;
  }
  t["runCount"] = runs.size();
  return t;
}

Result<std::string> ResolvePipelineLogPath(std::string_view ref,
                                           const PipelineRuntimePaths& paths) {
  if (ref.empty()) return Fail("log file is not recorded for this run");
  std::string path(ref);
  // An absolute reference is allowed too, but has to pass the same check below.
  if (!path.starts_with("/")) path = JoinPath(paths.DataRoot, path);
  // Cleaned before the comparison so that ".." parts cannot hide where the path leads: with the
  // root /d, "logs/../../x" becomes /x and is refused. Whether the file exists is not asked, since
  // callers also use this for files they are about to create.
  path = CleanPath(path);
  const std::string root = CleanPath(paths.DataRoot);
  if (!RelativeInside(root, path)) return Fail("invalid pipeline log reference");
  return path;
}

// The record as it would be saved (normalised), so a reply and the file never disagree.
Json BuildJson(const store::Build& build) {
  return Json::parse(store::Store::EncodeForSave(build));
}

}  // namespace vrk::server
