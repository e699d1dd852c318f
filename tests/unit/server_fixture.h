// A server environment in a temporary folder (application data, projects workspace, working
// folder) with the project and pipeline routes, spoken to through the router without HTTP.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "server/frame.h"
#include "server/pipelines.h"
#include "server/registry.h"
#include "unit/temp_tree.h"

namespace vrk::server::testing {

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() {
    setup::Paths p;
    p.AppDataDir = tree.path("app");
    p.ProjectRegistry = tree.path("app/projects.json");
    p.DefaultProjectsWorkspace = p.ProjectsWorkspace = tree.path("workspace");
    env.Paths = p;
    env.WorkDir = tree.path("cwd");
    tree.mkdir("cwd");
    AddProjectRoutes(router, env);
    AddPipelineRoutes(router, env);
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    Reply r;
    router.Serve(req, r);
    EXPECT_TRUE(CollectBody(r));
    return r;
  }
  static Json data(const Reply& r) { return Json::parse(r.body)["data"]; }
  static std::string message(const Reply& r) {
    return Json::parse(r.body)["error"]["message"].get<std::string>();
  }
  // Creates the project through the API and returns its registry entry.
  Project createProject(const std::string& name) {
    Reply r = call("POST", "/api/projects", Json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto p = ResolveProject(env, name);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Project{};
  }

  test_support::TempTree tree;
  ServerEnv env;
  Router router;
};

}  // namespace vrk::server::testing
