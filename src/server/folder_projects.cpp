/*
 * Turns a folder on disk into a project and offers folders that could become one. Both ways in,
 * the served folder and a typed path, check the path first and then meet in registerFolder, which
 * reads, extends and writes the project registry under env.RegistryMu. After a successful
 * registration the folder goes to the front of a small remembered list kept in its own JSON file.
 * Suggestions are built from that list plus the working folder, filtered against the disk, the
 * registry and the project folder rules at the time of the request.
 */
#include "server/folder_projects.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "pipeline/model.h"
#include "server/pipeline_registry.h"
#include "setup/app_paths.h"

namespace vrk::server {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Adding a thirteenth folder drops the one remembered longest ago, since new entries go in at the
// front and the tail is cut.
constexpr size_t kRememberedFolders = 12;

std::string recentFoldersPath(const ServerEnv& env) {
  if (env.Paths && !env.Paths->AppDataDir.empty()) {
    return JoinPath(env.Paths->AppDataDir, "recent-folders.json");
  }
  // Without an application data folder the list sits beside the project registry file.
  return JoinPath(DirName(ProjectRegistryPath(env)), "recent-folders.json");
}

// A missing file, broken JSON or a "folders" value that is no array all give an empty list, and
// entries that are not strings are skipped. Whether the folders still exist is left to
// FolderSuggestions.
std::vector<std::string> readRecent(const ServerEnv& env) {
  std::vector<std::string> out;
  auto text = ReadFile(recentFoldersPath(env));
  if (!text) return out;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json* list = doc.is_object() ? FindKeyFold(doc, "folders") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const nlohmann::json& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

bool hasPipelineFile(const std::string& dir) {
  return IsRegularFile(JoinPath(dir, pipeline::kPipelineFileName));
}

// A slug for the folder's name that no project has yet: the name itself, else with -2, -3, ...
std::string freeID(const std::vector<Project>& list, const std::string& folder) {
  auto slug = Slugify(BaseName(folder));
  const std::string base = slug ? *slug : "folder";
  auto taken = [&](const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const Project& p) { return p.ID == id; });
  };
  std::string id = base;
  // With "app" and "app-2" taken, the loop tries "app", "app-2" and then returns "app-3".
  for (int n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);
  return id;
}

// The result points into `list`, so it must not be used after the list grows.
const Project* findByPath(const std::vector<Project>& list, const std::string& path) {
  for (const Project& p : list) {
    if (SamePath(p.Path, path)) return &p;
  }
  return nullptr;
}

// Registers `path` (already checked) as a folder project under the registry lock; an existing
// project of that folder is returned as it is when `reuse`, else refused.
Result<Project> registerFolder(ServerEnv& env, const std::string& path, bool reuse) {
  // Held from the read to the write, so two additions at once cannot choose the same free id or
  // overwrite each other's entry.
  Lock lock(env.RegistryMu);
  auto list = ReadProjectRegistry(env);
  if (!list) return Fail(list.error());
  if (const Project* known = findByPath(*list, path)) {
    if (reuse) return *known;
    return Fail("folder " + Quote(path) + " is already the project " + Quote(known->Name));
  }
  Project p;
  p.ID = freeID(*list, path);
  p.Name = BaseName(path);
  p.Path = path;
  p.CreatedAt = p.UpdatedAt = FormatRFC3339(Now());
  p.CreatedBy = "folder";
  p.Folder = true;
  list->push_back(p);
  if (Status w = WriteProjectRegistry(env, *list); !w) return Fail(w.error());
  return p;
}

Result<Json> suggestionsData(ServerEnv& env) {
  Json list = Json::array();
  for (const std::string& path : FolderSuggestions(env)) {
    Json s = Json::object();
    s["hasPipeline"] = hasPipelineFile(path);
    s["name"] = BaseName(path);
    s["path"] = path;
    list.push_back(std::move(s));
  }
  return Json{{"suggestions", std::move(list)}};
}

Result<Json> addFolderData(ServerEnv& env, const Request& req) {
  auto body = DecodeBody(req.body);
  if (!body) return Fail(body.error());
  // A body without "path" gives an empty text here, which AddFolderProject then refuses with its
  // own message.
  auto path = TextMember(*body, "path", "invalid request body");
  if (!path) return Fail(path.error());
  auto added = AddFolderProject(env, *path);
  if (!added) return Fail(added.error());
  Json d = Json::object();
  d["folder"] = true;
  d["id"] = added->ID;
  d["name"] = added->Name;
  d["path"] = added->Path;
  return d;
}

}  // namespace

Result<std::optional<Project>> EnsureFolderProject(ServerEnv& env, const std::string& dir) {
  if (!hasPipelineFile(dir)) return std::optional<Project>();
  auto path = ValidateProjectPath(env, dir);
  if (!path) {
    // A refused folder is logged and answered as "no project" rather than as an error; errors are
    // kept for a registry that cannot be read or written.
    env.Event("folder project refused", {{"path", dir}, {"error", path.error()}});
    return std::optional<Project>();
  }
  auto p = registerFolder(env, *path, /*reuse=*/true);
  if (!p) return Fail(p.error());
  RememberFolder(env, *path);
  return std::optional<Project>(std::move(*p));
}

Result<Project> AddFolderProject(ServerEnv& env, std::string_view typed) {
  std::string path(TrimSpace(typed));
  if (path.empty()) return Fail("Type the path of a folder.");
  // "~/src" becomes the home folder plus "/src". When the home folder is unknown, or for a form
  // such as "~name/src", the text stays as typed and the full-path check below refuses it.
  if (path == "~" || path.starts_with("~/")) {
    auto home = setup::HomeDir();
    if (home) path = *home + path.substr(1);
  }
  if (!path.starts_with('/')) {
    return Fail("folder " + Quote(path) + " is not a full path: it must start with /");
  }
  path = CleanPath(path);
  if (!Exists(path)) return Fail("folder " + Quote(path) + " does not exist");
  auto safe = ValidateProjectPath(env, path);
  if (!safe) return Fail(safe.error());
  // Through links: a folder reached through one that the rules allow is still a folder.
  struct stat st {};
  if (::stat(safe->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Quote(path) + " is not a folder");
  }
  auto p = registerFolder(env, *safe, /*reuse=*/false);
  if (!p) return Fail(p.error());
  RememberFolder(env, *safe);
  return p;
}

void RememberFolder(ServerEnv& env, const std::string& path) {
  Lock lock(env.RegistryMu);
  std::vector<std::string> list = readRecent(env);
  // Erasing before inserting moves a known folder to the front instead of listing it twice.
  std::erase(list, path);
  list.insert(list.begin(), path);
  if (list.size() > kRememberedFolders) list.resize(kRememberedFolders);
  Json doc = Json::object();
  doc["folders"] = list;
  (void)WriteAtomicFile(recentFoldersPath(env), doc.dump(2), 0644);
}

std::vector<std::string> FolderSuggestions(ServerEnv& env) {
  std::vector<std::string> candidates;
  if (hasPipelineFile(env.WorkDir)) candidates.push_back(env.WorkDir);
  for (std::string& p : readRecent(env)) candidates.push_back(std::move(p));
  // If the registry cannot be read, suggestions are still given, just without leaving out existing
  // projects.
  auto projects = ReadProjectRegistry(env);
  std::vector<std::string> out;
  for (const std::string& path : candidates) {
    if (!path.starts_with('/') || !IsDir(path)) continue;
    // The working folder may also be among the remembered ones; its first place wins.
    if (std::find(out.begin(), out.end(), path) != out.end()) continue;
    if (projects && findByPath(*projects, path) != nullptr) continue;
    if (!ValidateProjectPath(env, path)) continue;
    out.push_back(path);
  }
  return out;
}

void AddFolderRoutes(Router& router, ServerEnv& env) {
  Operation list = LoggedData(env, "folders suggested", [&env](const Request&) { return suggestionsData(env); });
  Operation add = LoggedData(env, "folder added", [&env](const Request& req) { return addFolderData(env, req); });
  // The operations are copied into the handler because it outlives this function, while `env` is
  // held by reference and must outlive the router.
  router.Exact("/api/folders", [list, add](const Request& req, Reply& r) {
    if (req.method == "GET") return ReplyGet(r, list(req));
    if (req.method == "POST") return ReplyPost(r, add(req));
    WriteMethodNotAllowed(r);
  });
}

}  // namespace vrk::server
