// Artifact downloads: a record's stored path is served only from the run's own artifact folder,
// a file comes back as itself, and a folder or the whole run as a .tar.gz that tar reads back
// byte for byte (long names and all).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "server/artifact_download.h"
#include "unit/temp_tree.h"

namespace vrk::server {
namespace {

using test_support::TempTree;

constexpr char kBuild[] = "20260101-000000.000000001";
constexpr char kOther[] = "20260101-000000.000000002";

class ArtifactDownloadTest : public ::testing::Test {
 protected:
  ArtifactDownloadTest() {
    paths.ArtifactsDir = tree.path("data/artifacts");
    run = paths.ArtifactsDir + "/" + kBuild;
    b.BuildID = kBuild;
  }
  store::Artifact artifact(const std::string& stored, const std::string& original = "x") {
    store::Artifact a;
    a.StoredPath = stored;
    a.OriginalPath = original;
    a.FileName = original.substr(original.rfind('/') + 1);
    a.Stage = "build";
    a.Job = "one";
    a.Step = "make";
    return a;
  }
  // Runs `tar -xzf` on the archive into a fresh folder; that folder.
  std::string untar(const std::string& body) {
    const std::string dir = tree.path("out" + std::to_string(++untarred));
    tree.mkdir("out" + std::to_string(untarred));
    const std::string file = tree.write("archive" + std::to_string(untarred) + ".tgz", body);
    const std::string cmd = "tar -xzf '" + file + "' -C '" + dir + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return dir;
  }
  static Request query(const store::Artifact& a) {
    Request req;
    req.query = {{"stage", a.Stage}, {"job", a.Job}, {"step", a.Step}, {"path", a.OriginalPath}};
    return req;
  }

  TempTree tree;
  PipelineRuntimePaths paths;
  std::string run;
  store::Build b;
  int untarred = 0;
};

TEST_F(ArtifactDownloadTest, OnlyPlacesInsideTheRunsOwnFolderAreServed) {
  const std::string base = std::string("data/artifacts/") + kBuild;
  tree.write(base + "/build/one/make/ok.txt", "ok");
  tree.write(std::string("data/artifacts/") + kOther + "/build/one/make/secret.txt", "other run");
  tree.write("outside/secret.txt", "outside");
  tree.symlink(tree.path("outside"), base + "/build/one/make/linked");
  tree.symlink(tree.path("outside/secret.txt"), base + "/build/one/make/file-link");
  ASSERT_EQ(::mkfifo(tree.path(base + "/build/one/make/fifo").c_str(), 0644), 0);
  const std::string abs = tree.path(base);
  const struct {
    std::string stored;
    bool served;
  } cases[] = {
      {abs + "/build/one/make/ok.txt", true},
      // Recorded elsewhere (a moved project, a relative data folder): the place below the run's
      // folder is what counts.
      {std::string("/moved/away/.mirvek-ci/artifacts/") + kBuild + "/build/one/make/ok.txt", true},
      {std::string(".mirvek-ci\\artifacts\\") + kBuild + "\\build\\one\\make\\ok.txt", true},
      {abs + "/build/one/make/../../../" + kBuild + "/build/one/make/ok.txt", false},
      {abs + "/../" + kOther + "/build/one/make/secret.txt", false},
      {tree.path(std::string("data/artifacts/") + kOther + "/build/one/make/secret.txt"), false},
      {abs + "/build/one/make/linked/secret.txt", false},
      {abs + "/build/one/make/file-link", false},
      {abs + "/build/one/make/fifo", false},
      {abs + "/build/one/make/missing", false},
      {tree.path("outside/secret.txt"), false},
      {abs, false},
      {abs + "/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto found = LocateStoredArtifact(paths, b, artifact(c.stored));
    EXPECT_EQ(found.has_value(), c.served) << c.stored;
    if (!found) {
      EXPECT_EQ(found.error().status, 404) << c.stored;
      continue;
    }
    EXPECT_EQ(found->path, run + "/build/one/make/ok.txt");
    EXPECT_EQ(found->below, "build/one/make/ok.txt");
  }
  // The run's folder itself a link to somewhere else serves nothing.
  b.BuildID = "20260101-000000.000000003";
  tree.symlink(tree.path("outside"), "data/artifacts/20260101-000000.000000003");
  EXPECT_FALSE(LocateStoredArtifact(paths, b,
                                    artifact(paths.ArtifactsDir + "/20260101-000000.000000003/secret.txt")));
}

TEST_F(ArtifactDownloadTest, FilesComeAsThemselvesAndFoldersAsArchivesTarReads) {
  std::string bytes;
  for (int64_t i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919) % 251);
  const std::string step = std::string("data/artifacts/") + kBuild + "/build/one/make/";
  tree.write(step + "out/lib.a", bytes);
  const std::string longName = std::string(120, 'n') + "/" + std::string(110, 'm') + "/" + std::string(90, 'f');
  tree.write(step + "dist/a.txt", "alpha\n");
  tree.write(step + "dist/sub/" + longName, "deep\n");
  tree.mkdir(step + "dist/empty");
  tree.symlink(tree.path("outside"), step + "dist/link");
  b.Artifacts = {artifact(tree.path(step + "out/lib.a"), "out/lib.a"),
                 artifact(tree.path(step + "dist"), "dist")};

  Reply file;
  ASSERT_TRUE(ReplyArtifactDownload(file, paths, b, query(b.Artifacts[0])));
  EXPECT_EQ(file.fileLength, 300000u);
  // Any part by position, as a Range request asks for it.
  std::string part;
  ASSERT_TRUE(file.filePart(299990, 10, [&](std::string_view p) { part += p; return true; }));
  EXPECT_EQ(part, bytes.substr(299990));
  EXPECT_FALSE(file.filePart(299990, 11, [](std::string_view) { return true; }));  // past the end
  ASSERT_TRUE(CollectBody(file));
  EXPECT_EQ(file.body, bytes);
  EXPECT_EQ(file.contentType, "application/octet-stream");

  Reply folder;
  ASSERT_TRUE(ReplyArtifactDownload(folder, paths, b, query(b.Artifacts[1])));
  EXPECT_FALSE(folder.filePart);
  ASSERT_TRUE(CollectBody(folder));
  const std::string got = untar(folder.body);
  EXPECT_EQ(tree.read(got.substr(tree.root().size() + 1) + "/dist/a.txt"), "alpha\n");
  EXPECT_EQ(tree.read(got.substr(tree.root().size() + 1) + "/dist/sub/" + longName), "deep\n");
  EXPECT_TRUE(IsDir(got + "/dist/empty"));
  EXPECT_FALSE(Exists(got + "/dist/link"));  // links are never followed or stored

  // A client that goes away stops the archive at once, and the reply is known to be cut.
  Reply gone;
  ASSERT_TRUE(ReplyArtifactDownload(gone, paths, b, query(b.Artifacts[1])));
  int pieces = 0;
  EXPECT_FALSE(gone.stream([&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2);

  Reply all;
  ASSERT_TRUE(ReplyArtifactArchive(all, paths, b));
  ASSERT_TRUE(CollectBody(all));
  const std::string every = untar(all.body).substr(tree.root().size() + 1) + "/" + kBuild + "-artifacts/build/one/make/";
  EXPECT_EQ(tree.read(every + "out/lib.a"), bytes);
  EXPECT_EQ(tree.read(every + "dist/sub/" + longName), "deep\n");

  // Names that are not in the record, and an archive with one refused place, send nothing.
  store::Artifact unknown = b.Artifacts[0];
  unknown.Job = "two";
  Reply none;
  auto refused = ReplyArtifactDownload(none, paths, b, query(unknown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404);
  EXPECT_FALSE(none.stream);
  b.Artifacts.push_back(artifact(tree.path("outside/secret.txt")));
  Reply partial;
  EXPECT_FALSE(ReplyArtifactArchive(partial, paths, b));
  EXPECT_FALSE(partial.stream);
}

TEST(AttachmentDisposition, KeepsHeadersWholeAndNamesExact) {
  EXPECT_EQ(AttachmentDisposition("lib.a"), "attachment; filename=\"lib.a\"; filename*=UTF-8''lib.a");
  EXPECT_EQ(AttachmentDisposition("a \"b\"\r\nX-Evil: 1\\\xc3\xa9.txt"),
            "attachment; filename=\"a _b___X-Evil: 1___.txt\"; "
            "filename*=UTF-8''a%20%22b%22%0D%0AX-Evil%3A%201%5C%C3%A9.txt");
  EXPECT_EQ(AttachmentDisposition(""), "attachment; filename=\"artifact\"; filename*=UTF-8''");
}

}  // namespace
}  // namespace vrk::server
