/*
 * Keeps the list of projects in one JSON file and answers the /api/projects routes from it.
 * Requests get the list through ReadProjectRegistry, which first takes in entries from the old
 * location and then drops stale or refused ones, so even a GET can rewrite the file. Create,
 * update and delete hold RegistryMu from that read to their own write; the mutex is recursive
 * because the read locks it again. Before a folder is made or removed, its id has passed Slugify
 * and its path ValidateProjectPath.
 */
#include "server/registry.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unicode.h"
#include "server/folder_projects.h"
#include "server/pipeline_registry.h"
#include "server/pipelines.h"

namespace vrk::server {

namespace {

// Counted by charCount, in characters. The message below spells the number out, so the two change
// together.
constexpr size_t kMaxDescription = 100;
constexpr char kDescriptionTooLong[] = "Project description must be 100 characters or fewer.";

using Lock = std::lock_guard<std::recursive_mutex>;

std::string nowText() { return FormatRFC3339(Now()); }

// Lower-cases every letter, not only ASCII ones, so that a refused name is quoted as the slug rules
// saw it and paths compare the same whatever script their names are in. Invalid bytes stay.
std::string lowerText(std::string_view s) {
  // Built once and kept, so the result does not depend on the locale the process runs in. Where it
  // cannot be made, ToLower does the work.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return ToLower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeRune(s, i, &cp);
    // A byte that does not decode is copied as it is and the scan moves on by one, so the loop
    // cannot stall.
    if (n == 0) {
      out += s[i++];
      continue;
    }
    i += n;
    if (cp == 0x130) {
      // Capital I with dot above keeps its dot as a combining mark rather than becoming a plain i.
      out += "i\xcc\x87";
      continue;
    }
    AppendRune(out, static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), utf8)));
  }
  return out;
}

// Characters, not bytes: a multi-byte character counts once.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes look like 10xxxxxx and are skipped: "é" is the bytes C3 A9, of
    // which only C3 is counted.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string serverDir(const ServerEnv& env) {
  return JoinPath(JoinPath(env.WorkDir, ".mirvek-ci"), "server");
}

// Equals ProjectRegistryPath when no registry path is configured; the import then has nothing to
// do.
std::string oldRegistryPath(const ServerEnv& env) {
  return JoinPath(serverDir(env), "projects.json");
}

std::string backupsDir(const ServerEnv& env) {
  if (env.Paths && !env.Paths->AppDataDir.empty()) return JoinPath(env.Paths->AppDataDir, "backups");
  return JoinPath(DirName(ProjectRegistryPath(env)), "backups");
}

// Empty when no paths are configured. ManagedProjectFolder then falls back to the working folder,
// and deleteProject removes no files.
std::string workspaceDir(const ServerEnv& env) {
  return env.Paths ? env.Paths->DefaultProjectsWorkspace : std::string();
}

// When the absolute path cannot be found the text is only cleaned, so the result may still be
// relative; UnsafeProjectFolder refuses such a path.
std::string absolute(const std::string& p) {
  auto abs = AbsolutePath(p);
  return abs ? *abs : CleanPath(p);
}

// Serves both the registry file and the replies to create and update, so a changed key changes
// both. The three flags are written only when true; a reader has to take a missing one as false.
Json projectJson(const Project& p) {
  Json j = Json::object();
  j["ID"] = p.ID;
  j["Name"] = p.Name;
  j["Description"] = p.Description;
  j["Path"] = p.Path;
  j["CreatedAt"] = p.CreatedAt;
  j["UpdatedAt"] = p.UpdatedAt;
  j["CreatedBy"] = p.CreatedBy;
  if (p.Managed) j["managed"] = true;
  if (p.Implicit) j["implicit"] = true;
  if (p.Folder) j["folder"] = true;
  return j;
}

std::string encodeRegistry(const std::vector<Project>& projects) {
  Json list = Json::array();
  for (const Project& p : projects) list.push_back(projectJson(p));
  Json doc = Json::object();
  doc["projects"] = std::move(list);
  return doc.dump(2);
}

// A registry file as read: its entries and its bytes (for the backup a pruning writes).
struct RegistryFile {
  std::vector<Project> entries;
  std::string bytes;
};

// The registry file at `path`; nullopt when the file does not exist.
Result<std::optional<RegistryFile>> readRegistryFile(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) {
    // Only a missing file counts as no registry. Any other read failure is an error, so that an
    // unreadable list is not taken for an empty one and written over.
    if (data.error().Is(ErrorKind::NotExist)) return std::optional<RegistryFile>();
    return Fail(data.error());
  }
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail("invalid project registry " + path + ": not a JSON object");
  }
  std::vector<Project> out;
  const nlohmann::json* list = FindKeyFold(doc, "projects");
  if (list == nullptr || list->is_null()) return std::optional(RegistryFile{{}, std::move(*data)});
  if (!list->is_array()) return Fail("invalid project registry " + path + ": projects must be a list");
  for (const nlohmann::json& item : *list) {
    // One malformed entry fails the whole file. Skipping it instead would lose it at the next
    // write of the list.
    if (!item.is_object()) return Fail("invalid project registry " + path + ": entry must be an object");
    Project p;
    // A new text field of Project has to be added here and in projectJson, or it is lost when the
    // list is read and written again.
    for (auto [field, key] : {std::pair{&p.ID, "ID"}, {&p.Name, "Name"}, {&p.Description, "Description"},
                              {&p.Path, "Path"}, {&p.CreatedAt, "CreatedAt"},
                              {&p.UpdatedAt, "UpdatedAt"}, {&p.CreatedBy, "CreatedBy"}}) {
      auto v = TextMember(item, key, "invalid project registry " + path);
      if (!v) return Fail(v.error());
      *field = std::move(*v);
    }
    auto managed = BoolMember(item, "managed", "invalid project registry " + path);
    if (!managed) return Fail(managed.error());
    auto implicit = BoolMember(item, "implicit", "invalid project registry " + path);
    if (!implicit) return Fail(implicit.error());
    auto folder = BoolMember(item, "folder", "invalid project registry " + path);
    if (!folder) return Fail(folder.error());
    p.Managed = *managed;
    p.Implicit = *implicit;
    p.Folder = *folder;
    out.push_back(std::move(p));
  }
  return std::optional(RegistryFile{std::move(out), std::move(*data)});
}

// Tells which entries ReadProjectRegistry drops as leftovers. Folder projects are spared first,
// since one may well be the working folder itself. An entry for the working folder also stays when
// it is managed or was created by "ui".
bool legacyEntry(const ServerEnv& env, const Project& p) {
  if (p.Folder) return false;
  return p.Implicit || p.CreatedBy == "legacy-auto" ||
         (SamePath(p.Path, env.WorkDir) && !p.Managed && p.CreatedBy != "ui");
}

// Backups are named by the second they were taken in; a second one within the same second gets a
// number instead of replacing the first.
Status writeBackup(const ServerEnv& env, std::string_view bytes) {
  const std::string stem = JoinPath(backupsDir(env), "projects-" + FormatCompactUTC(Now()));
  std::string path = stem + ".json";
  struct stat st {};
  // lstat also sees a link that leads nowhere, so such a name counts as taken. The second backup
  // of one second ends in "-2.json", the third in "-3.json".
  for (int n = 2; ::lstat(path.c_str(), &st) == 0; ++n) path = stem + "-" + std::to_string(n) + ".json";
  return WriteAtomicFile(path, bytes, 0644);
}

// Entries of the registry's old location that the current file lacks are copied over once; each
// one taken in, and each refused for its folder, is told in the server log (a refusal once per
// server, though the import runs on every read).
Status importOldRegistryOnce(ServerEnv& env) {
  const std::string current = ProjectRegistryPath(env);
  const std::string old = oldRegistryPath(env);
  if (current == old) return Ok();
  auto oldFile = readRegistryFile(old);
  if (!oldFile) return Fail(oldFile.error());
  if (!*oldFile) return Ok();
  auto currentFile = readRegistryFile(current);
  // Nothing is written over a current file that cannot be read. The error is not lost:
  // ReadProjectRegistry reads the same file next and returns it.
  if (!currentFile) return Ok();
  std::vector<Project> list = *currentFile ? (*currentFile)->entries : std::vector<Project>{};
  // Points into the entries of oldFile, which must stay unchanged until the events below are sent.
  std::vector<const Project*> appended;
  for (const Project& p : (*oldFile)->entries) {
    // Stricter than legacyEntry: an entry for the working folder is left behind even when it is a
    // folder project, managed or created by "ui".
    if (p.ID.empty() || p.Implicit || p.CreatedBy == "legacy-auto" || SamePath(p.Path, env.WorkDir)) {
      continue;
    }
    // The current file wins when both have an id. Accepted entries join the list at once, so an id
    // that the old file holds twice is taken in once.
    if (std::any_of(list.begin(), list.end(), [&](const Project& q) { return q.ID == p.ID; })) continue;
    if (auto safe = ValidateProjectPath(env, p.Path); !safe) {
      // insert reports true only for a pair not seen before, so the same id with another path is
      // told again.
      if (env.RefusedImports.insert(p.ID + '\n' + p.Path).second) {
        env.Event("project import refused", {{"project_id", p.ID},
                                             {"path", p.Path},
                                             {"source", old},
                                             {"error", safe.error()}});
      }
      continue;
    }
    list.push_back(p);
    appended.push_back(&p);
  }
  // Without this, each read of the list would rewrite the file.
  if (appended.empty()) return Ok();
  if (Status w = WriteProjectRegistry(env, list); !w) return w;
  // Told only after the write has succeeded, so the log does not claim an import that was not
  // saved.
  for (const Project* p : appended) {
    env.Event("project imported", {{"project_id", p->ID}, {"path", p->Path}, {"source", old}});
  }
  return Ok();
}

// The pointer leads into the caller's list, so a change through it is saved when that list is
// written. Adding to or erasing from the list may invalidate it.
Result<Project*> findByID(std::vector<Project>& list, std::string_view id) {
  for (Project& p : list) {
    if (p.ID == id) return &p;
  }
  return Fail("project " + Quote(id) + " not found");
}

// The newest run of a project's pipelines, and the counts the list and details replies show.
struct ProjectRuns {
  // Runs in step with the field below: runs[i] belongs to pipelines[i].
  std::vector<LocalPipeline> pipelines;
  std::vector<std::vector<store::Build>> runs;  // per pipeline, newest first
  int64_t runCount = 0;
  std::string latestStatus = "unknown";
};

ProjectRuns collectRuns(const Project& p) {
  ProjectRuns out;
  // A pipeline registry that cannot be read counts as no pipelines, so one broken project does not
  // fail the whole project list.
  auto reg = ReadPipelineRegistry(p);
  if (!reg) return out;
  out.pipelines = reg->Pipelines;
  std::optional<Time> latest;
  for (const LocalPipeline& lp : out.pipelines) {
    auto runs = ListPipelineBuilds(lp.ID, p);
    // A failed listing becomes an empty one and is still appended below, which keeps the two
    // vectors in step.
    std::vector<store::Build> list = runs ? std::move(*runs) : std::vector<store::Build>{};
    out.runCount += static_cast<int64_t>(list.size());
    // Comparing the first run is enough because each list is newest first. On equal start times
    // the pipeline that comes earlier in the registry keeps its status.
    if (!list.empty() && (!latest || list.front().StartedAt > *latest)) {
      latest = list.front().StartedAt;
      out.latestStatus = list.front().Status;
    }
    out.runs.push_back(std::move(list));
  }
  return out;
}

Result<Json> listProjects(ServerEnv& env) {
  auto list = ReadProjectRegistry(env);
  if (!list) return Fail(list.error());
  Json tiles = Json::array();
  for (const Project& p : *list) {
    Json t = Json::object();
    t["id"] = p.ID;
    t["name"] = p.Name;
    if (!p.Description.empty()) t["description"] = p.Description;
    t["createdAt"] = p.CreatedAt;
    t["updatedAt"] = p.UpdatedAt;
    const bool exists = Exists(p.Path);
    // The read above has already dropped entries whose path is missing; this covers a folder that
    // disappears in between. It is shown with zero counts and status "unknown".
    ProjectRuns runs = exists ? collectRuns(p) : ProjectRuns{};
    t["latestStatus"] = runs.latestStatus;
    t["pipelineCount"] = runs.pipelines.size();
    t["runCount"] = runs.runCount;
    t["current"] = SamePath(p.Path, env.WorkDir);
    t["exists"] = exists;
    if (p.Folder) {
      t["folder"] = true;
      t["path"] = p.Path;
    }
    tiles.push_back(std::move(t));
  }
  // The folder the server was started in comes first: it is the one the user is working in.
  std::stable_partition(tiles.begin(), tiles.end(),
                        [](const Json& t) { return t.value("current", false) && t.value("folder", false); });
  return Json{{"projects", std::move(tiles)}};
}

Result<Json> projectDetails(ServerEnv& env, std::string_view id) {
  auto p = ResolveProject(env, id);
  if (!p) return Fail(p.error());
  ProjectRuns runs = collectRuns(*p);
  Json recentPipelines = Json::array();
  std::vector<store::Build> all;
  int64_t running = 0;
  for (size_t i = 0; i < runs.pipelines.size(); ++i) {
    // Takes the first five pipelines in registry order, whatever the age of their runs.
    if (recentPipelines.size() < 5) recentPipelines.push_back(PipelineTile(runs.pipelines[i], runs.runs[i]));
    // Counts pipelines whose newest run is running, not runs: two running runs of one pipeline add
    // 1.
    if (!runs.runs[i].empty() && runs.runs[i].front().Status == store::StatusRunning) ++running;
    all.insert(all.end(), runs.runs[i].begin(), runs.runs[i].end());
  }
  // The lists are sorted only within each pipeline, so the joined one is sorted again before five
  // are taken. Runs with equal start times keep the pipelines' order.
  std::stable_sort(all.begin(), all.end(), [](const store::Build& a, const store::Build& b) {
    return a.StartedAt > b.StartedAt;
  });
  Json recentRuns = Json::array();
  for (size_t i = 0; i < all.size() && i < 5; ++i) recentRuns.push_back(BuildJson(all[i]));
  Json d = Json::object();
  d["current"] = SamePath(p->Path, env.WorkDir);
  d["description"] = p->Description;
  if (p->Folder) d["folder"] = true;
  d["id"] = p->ID;
  d["latestStatus"] = runs.latestStatus;
  d["name"] = p->Name;
  if (p->Folder) d["path"] = p->Path;
  d["pipelineCount"] = runs.pipelines.size();
  d["recentPipelines"] = std::move(recentPipelines);
  d["recentRuns"] = std::move(recentRuns);
  d["runCount"] = runs.runCount;
  d["runningCount"] = running;
  return d;
}

// Checks the input before taking the lock. From there the lock covers the duplicate check as well
// as the write, so two requests cannot both create the same id.
Result<Json> createProject(ServerEnv& env, const Request& req) {
  auto body = DecodeBody(req.body);
  if (!body) return Fail(body.error());
  auto name = TextMember(*body, "name", "invalid request body");
  if (!name) return Fail(name.error());
  auto description = TextMember(*body, "description", "invalid request body");
  if (!description) return Fail(description.error());
  if (charCount(*description) > kMaxDescription) return Fail(kDescriptionTooLong);
  auto slug = Slugify(*name);
  if (!slug) return Fail(slug.error());
  const std::string folder = ManagedProjectFolder(env, *slug);
  auto path = ValidateProjectPath(env, folder);
  if (!path) return Fail(path.error());

  Lock lock(env.RegistryMu);
  auto list = ReadProjectRegistry(env);
  if (!list) return Fail(list.error());
  // Ids are compared, not names: "My App" and "my_app" both become "my-app", so the second is
  // refused.
  for (const Project& p : *list) {
    if (p.ID == *slug) return Fail("project " + *slug + " already exists");
  }
  // The folder and its pipeline registry come before the entry in the list, because
  // ReadProjectRegistry drops a managed project that lacks its folder or project.json.
  if (Status made = MakeDirs(JoinPath(*path, "pipelines")); !made) return Fail(made.error());
  Project p;
  p.ID = *slug;
  p.Name = *name;
  p.Description = std::string(TrimSpace(*description));
  p.Path = *path;
  p.CreatedAt = p.UpdatedAt = nowText();
  p.CreatedBy = "ui";
  p.Managed = true;
  if (Status w = WritePipelineRegistry(p, {}); !w) return Fail(w.error());
  list->push_back(p);
  if (Status w = WriteProjectRegistry(env, *list); !w) return Fail(w.error());
  return projectJson(p);
}

Result<Json> updateProject(ServerEnv& env, std::string_view segment, const Request& req) {
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return Fail("invalid request body: expected a JSON object");
  // Applies to each member, known or not: {"x": 5} is refused although nothing reads x.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!it->is_null() && !it->is_string()) {
      return Fail("invalid request body: " + it.key() + " must be a text or null");
    }
  }
  Lock lock(env.RegistryMu);
  auto list = ReadProjectRegistry(env);
  if (!list) return Fail(list.error());
  auto found = findByID(*list, segment);
  if (!found) return Fail(found.error());
  Project& p = **found;
  // A name that is null, blank or, once trimmed, equal to the stored one passes and changes
  // nothing. The coded error lets the route answer a real rename with its own status.
  if (auto it = body.find("name"); it != body.end() && it->is_string()) {
    const std::string wanted(TrimSpace(it->get<std::string>()));
    if (!wanted.empty() && wanted != p.Name) {
      return Fail(Error::Coded(409, "project_name_immutable",
                               "Project names cannot be changed after creation."));
    }
  }
  // Leaving the description out keeps the old one; null or a blank text clears it.
  if (auto it = body.find("description"); it != body.end()) {
    std::string text = it->is_null() ? std::string() : std::string(TrimSpace(it->get<std::string>()));
    if (charCount(text) > kMaxDescription) return Fail(kDescriptionTooLong);
    p.Description = std::move(text);
  }
  p.UpdatedAt = nowText();
  // Writes the pipelines back unchanged, together with the updated project. As this precedes the
  // write of the project list, a failure here leaves that list as it was.
  auto reg = ReadPipelineRegistry(p);
  if (!reg) return Fail(reg.error());
  if (Status w = WritePipelineRegistry(p, *reg); !w) return Fail(w.error());
  const Project updated = p;
  if (Status w = WriteProjectRegistry(env, *list); !w) return Fail(w.error());
  return projectJson(updated);
}

Result<Json> deleteProject(ServerEnv& env, std::string_view segment, const Request& req) {
  bool deleteFiles = false;
  // The body is optional. If it is missing, malformed or has no boolean deleteFiles, the files
  // stay; only an explicit true asks for their removal.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    if (const nlohmann::json* v = FindKeyFold(body, "deleteFiles"); v && v->is_boolean()) {
      deleteFiles = v->get<bool>();
    }
  }
  auto slug = Slugify(segment);
  if (!slug) return Fail(slug.error());
  Lock lock(env.RegistryMu);
  auto list = ReadProjectRegistry(env);
  if (!list) return Fail(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const Project& p) { return p.ID == *slug; });
  if (it == list->end()) return Fail("project " + Quote(*slug) + " not found");
  const Project gone = *it;
  // Changes only the list in memory. The file keeps the entry until WriteProjectRegistry, so an
  // error return before that leaves the project listed.
  list->erase(it);

  const std::string registry = ProjectRegistryPath(env);
  // The backup is taken before anything is removed, and a failure to write it ends the deletion.
  // There is nothing to back up when the file cannot be read or is empty.
  if (auto bytes = ReadFile(registry); bytes && !bytes->empty()) {
    if (Status b = writeBackup(env, *bytes); !b) return Fail(b.error());
  }
  // A folder project is the user's own folder: it only leaves the list, whatever was asked, and
  // stays suggested for adding back.
  if (gone.Folder) {
    if (Status w = WriteProjectRegistry(env, *list); !w) return Fail(w.error());
    RememberFolder(env, gone.Path);
    return Json{{"deleted", true}, {"filesDeleted", false}, {"projectId", *slug}};
  }
  auto abs = AbsolutePath(gone.Path);
  if (!abs) return Fail(abs.error());
  const std::string appData = env.Paths ? CleanPath(env.Paths->AppDataDir) : std::string();
  // The working folder, the app data folder and paths that ValidateProjectPath refuses end the
  // request here, even when only the entry was to go and no files.
  if (SamePath(*abs, env.WorkDir) || (!appData.empty() && ToLower(*abs) == ToLower(appData)) ||
      !ValidateProjectPath(env, *abs)) {
    return Fail("refusing to delete unsafe project path");
  }
  bool managedFolder = false;
  const std::string ws = workspaceDir(env);
  // Only a managed project strictly below the workspace may lose its files. With the workspace /w,
  // the path /w/a gives "a" and qualifies, while /w itself gives "." and does not. A relative path
  // with ".." anywhere in it, even "a..b", is left alone too.
  if (gone.Managed && !ws.empty()) {
    auto rel = RelativeInside(absolute(ws), *abs);
    managedFolder = rel && *rel != "." && rel->find("..") == std::string::npos;
  }
  bool removed = false;
  if (deleteFiles && managedFolder) {
    // Removal comes before the list is written. If it fails, the project stays listed and can be
    // deleted again; if the later write fails, the next read drops the entry because its folder is
    // gone.
    if (Status r = RemoveAll(*abs); !r) return Fail(r.error());
    removed = true;
  }
  if (Status w = WriteProjectRegistry(env, *list); !w) return Fail(w.error());
  // filesDeleted tells what was done, not what was asked: for a project outside the workspace it
  // is false and the deletion still succeeds.
  return Json{{"deleted", true}, {"filesDeleted", removed}, {"projectId", *slug}};
}

}  // namespace

std::string ProjectRegistryPath(const ServerEnv& env) {
  if (env.Paths && !env.Paths->ProjectRegistry.empty()) return env.Paths->ProjectRegistry;
  return JoinPath(serverDir(env), "projects.json");
}

// The slug is joined as it is, so it must come from Slugify, whose results hold only a-z, 0-9 and
// "-" and therefore no "/" or "..".
std::string ManagedProjectFolder(const ServerEnv& env, std::string_view slug) {
  const std::string ws = workspaceDir(env);
  if (!ws.empty()) return JoinPath(absolute(ws), slug);
  return JoinPath(JoinPath(env.WorkDir, "projects"), slug);
}

// Returns the absolute form, which is the one to store and use, since the checks were made on it
// and not on the text given.
Result<std::string> ValidateProjectPath(const ServerEnv& env, std::string_view path) {
  if (TrimSpace(path).empty()) return Fail("project path is required");
  const std::string abs = absolute(std::string(path));
  const std::string logs = JoinPath(serverDir(env), "logs");
  // The log folder itself is refused as well as what lies below it.
  if (RelativeInside(logs, abs)) return Fail("project path cannot be inside server logs");
  auto home = setup::HomeDir();
  // When the home folder is not known, an empty text is passed: the rules about home are then
  // skipped and the others still hold.
  if (auto why = UnsafeProjectFolder(abs, home ? *home : std::string())) {
    return Fail("project path " + Quote(abs) + " is refused: " + *why);
  }
  return abs;
}

// Runs of spaces, "-" and "_" become one "-", and none is left at either end: " My__Cool App-"
// gives "my-cool-app". A slug passed in again comes out unchanged, so ids from requests can go
// through here too.
Result<std::string> Slugify(std::string_view text) {
  const std::string lower = lowerText(TrimSpace(text));
  std::string out;
  for (char c : lower) {
    if (c == ' ' || c == '-' || c == '_') {
      if (!out.empty() && out.back() != '-') out.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      // Other characters are refused rather than dropped; otherwise "a.b" and "ab" would end up as
      // the same id.
      return Fail("invalid name/id " + Quote(lower));
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  size_t start = 0;
  while (start < out.size() && out[start] == '-') ++start;
  out.erase(0, start);
  // Reached by a text that is blank or made of separators alone, such as "--".
  if (out.empty()) return Fail("invalid name/id");
  return out;
}

// Compares the spelling without regard to case, so /w/App and /w/app count as the same path.
bool SamePath(std::string_view a, std::string_view b) {
  return lowerText(absolute(std::string(a))) == lowerText(absolute(std::string(b)));
}

Result<std::vector<Project>> ReadProjectRegistry(ServerEnv& env) {
  // Held over the import, the read and the pruning, so that no other change falls between them.
  // The import's result is ignored, because a broken old file must not keep the current list from
  // being read.
  Lock lock(env.RegistryMu);
  (void)importOldRegistryOnce(env);
  const std::string path = ProjectRegistryPath(env);
  auto file = readRegistryFile(path);
  if (!file) return Fail(file.error());
  if (!*file) return std::vector<Project>{};
  const std::vector<Project>& all = (*file)->entries;
  std::vector<Project> kept;
  for (const Project& p : all) {
    if (legacyEntry(env, p)) continue;
    // A hand-edited entry naming a folder the server must never write to is pruned like a stale
    // one (the backup keeps it), and said so.
    if (auto safe = ValidateProjectPath(env, p.Path); !safe) {
      env.Event("project entry refused", {{"project_id", p.ID},
                                          {"path", p.Path},
                                          {"source", path},
                                          {"error", safe.error()}});
      continue;
    }
    // Looked at through links: a folder reached through one is still the project's folder, and a
    // link that leads nowhere is a path that does not exist.
    struct stat st {};
    if (::stat(p.Path.c_str(), &st) != 0) continue;
    // A managed project must be a folder holding project.json; any other project only has to
    // exist. The second stat overwrites st, so the folder test has to stay first.
    if (p.Managed && (!S_ISDIR(st.st_mode) || ::stat(JoinPath(p.Path, "project.json").c_str(), &st) != 0)) {
      continue;
    }
    kept.push_back(p);
  }
  // The backup holds the bytes as they were read, including keys that Project has no field for,
  // and is written first: if that fails, the file stays as it was and the read returns the error.
  if (kept.size() != all.size()) {
    if (Status b = writeBackup(env, (*file)->bytes); !b) return Fail(b.error());
    if (Status w = WriteProjectRegistry(env, kept); !w) return Fail(w.error());
  }
  return kept;
}

// Replaces the whole file, so an entry missing from the given list is gone. Callers therefore hold
// RegistryMu from reading the list to this write.
Status WriteProjectRegistry(ServerEnv& env, const std::vector<Project>& projects) {
  const std::string path = ProjectRegistryPath(env);
  if (Status made = MakeDirs(DirName(path)); !made) return made;
  return WriteAtomicFile(path, encodeRegistry(projects), 0644);
}

Result<Project> ResolveProject(ServerEnv& env, std::string_view id) {
  // No project is assumed by default: an empty id and "current" are errors.
  if (id.empty() || id == "current") return Fail("no project selected");
  // The id is brought into slug form first, so "My_App" finds the project "my-app".
  auto slug = Slugify(id);
  if (!slug) return Fail(slug.error());
  auto list = ReadProjectRegistry(env);
  if (!list) return Fail(list.error());
  for (const Project& p : *list) {
    if (p.ID == *slug) return p;
  }
  return Fail("project " + Quote(*slug) + " not found");
}

void AddProjectRoutes(Router& router, ServerEnv& env) {
  // These two operations need nothing from the path and are built once. Those below are built per
  // request, because they carry the project id.
  Operation list = LoggedData(env, "projects listed", [&env](const Request&) { return listProjects(env); });
  Operation create = LoggedData(env, "project created",
                                [&env](const Request& req) { return createProject(env, req); });
  router.Exact("/api/projects", [list, create](const Request& req, Reply& r) {
    if (req.method == "GET") return ReplyGet(r, list(req));
    if (req.method == "POST") return ReplyPost(r, create(req));
    WriteMethodNotAllowed(r);
  });

  router.Subtree("/api/projects/", [&env](const Request& req, Reply& r) {
    const std::vector<std::string> segs =
        SplitSegments(std::string_view(req.path).substr(std::string_view("/api/projects/").size()));
    // Has to come before the length check, which would answer a longer pipelines path with not
    // found.
    if (segs.size() >= 2 && segs[1] == "pipelines") return HandleProjectPipelines(env, segs, req, r);
    if (segs.size() != 1) return WriteNotFound(r);
    const std::string id = segs[0];
    if (req.method == "GET") {
      return ReplyGet(r, LoggedData(env, "project opened", [&env, id](const Request&) {
                           return projectDetails(env, id);
                         })(req));
    }
    if (req.method == "PATCH") {
      Result<Json> updated = LoggedData(env, "project updated", [&env, id](const Request& q) {
        return updateProject(env, id, q);
      })(req);
      // A rename is a conflict with its own code; every other failure follows the POST rules.
      if (!updated && updated.error().Find(ErrorKind::Coded) != nullptr) {
        return WriteGetError(r, updated.error());
      }
      return ReplyPost(r, updated);
    }
    if (req.method == "DELETE") {
      return ReplyDelete(r, LoggedData(env, "project deleted", [&env, id](const Request& q) {
                              return deleteProject(env, id, q);
                            })(req));
    }
    WriteMethodNotAllowed(r);
  });
}

}  // namespace vrk::server
