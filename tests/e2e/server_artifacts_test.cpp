// Artifact downloads over HTTP from `vrk serve`: a file comes back byte for byte with its length
// and name (or from a position, to take a download up again), a folder as a .tar.gz that tar unpacks, the whole run as one archive; a record whose
// stored path was edited to lead elsewhere serves nothing.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* kArtifactPipeline =
    "schema: mirvek/v1\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: one\n"
    "        steps:\n"
    "          - name: make\n"
    "            run: |\n"
    "              mkdir -p out dist/sub\n"
    "              head -c 200000 /dev/urandom > out/lib.a\n"
    "              echo alpha > dist/a.txt\n"
    "              echo beta > dist/sub/b.txt\n"
    "            artifacts:\n"
    "              - out/lib.a\n"
    "              - dist\n";

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ServeArtifacts, DownloadsAreExactAndStayInsideTheRun) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  const fs::path dir = createPipeline(srv, sb, "art", kArtifactPipeline);
  const std::string build = startRun(srv, "art");
  ASSERT_EQ(waitTerminal(srv, "art", build)["status"], "success");
  const std::string run = "/api/projects/demo/pipelines/art/runs/" + build;
  const std::string one = "/artifacts/download?stage=build&job=one&step=make&path=";

  HttpReply file = srv.Get(run + one + "out/lib.a");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, ReadText((dir / "out/lib.a").string()));
  EXPECT_EQ(file.headers["Content-Length"], "200000");
  EXPECT_EQ(file.headers["Content-Disposition"], "attachment; filename=\"lib.a\"; filename*=UTF-8''lib.a");
  // A download cut short is taken up again from any position; ranges the server will not cut
  // exactly (past the end, several at once) get the whole file.
  HttpReply part = srv.Get(run + one + "out/lib.a", {{"Range", "bytes=199990-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, file.body.substr(199990));
  EXPECT_EQ(part.headers["Content-Range"], "bytes 199990-199999/200000");
  for (const char* range : {"bytes=100-300000", "bytes=0-1,5-6", "bytes=300000-"}) {
    HttpReply whole = srv.Get(run + one + "out/lib.a", {{"Range", range}});
    EXPECT_EQ(whole.status, 200) << range;
    EXPECT_EQ(whole.body, file.body) << range;
  }
  // "latest" names the same run.
  EXPECT_EQ(srv.Get("/api/projects/demo/pipelines/art/runs/latest" + one + "out/lib.a").body, file.body);

  for (const auto& [url, root] : {std::pair{run + one + "dist", std::string("dist")},
                                  std::pair{run + "/artifacts/archive", build + "-artifacts/build/one/make/dist"}}) {
    HttpReply archive = srv.Get(url);
    ASSERT_EQ(archive.status, 200) << url << "\n" << srv.err();
    EXPECT_EQ(archive.headers["Content-Type"], "application/gzip");
    const std::string out = sb.root() + "/unpacked-" + std::to_string(archive.body.size());
    fs::create_directories(out);
    writeFile(out + ".tgz", archive.body);
    ASSERT_EQ(sb.exec({"/bin/tar", "-xzf", out + ".tgz", "-C", out}).status, 0) << url;
    EXPECT_EQ(ReadText(out + "/" + root + "/a.txt"), "alpha\n") << url;
    EXPECT_EQ(ReadText(out + "/" + root + "/sub/b.txt"), "beta\n") << url;
  }

  // Names the record does not hold, and a record edited by hand to point out of the run's folder.
  EXPECT_EQ(srv.Get(run + one + "out/other.a").status, 404);
  EXPECT_EQ(srv.Get(run + "/artifacts/download?path=out/lib.a").status, 404);
  const fs::path recordFile = dir / ".mirvek-ci/builds" / (build + ".json");
  json record = json::parse(ReadText(recordFile.string()));
  const std::string stored = record["artifacts"][1]["stored_path"];
  ASSERT_NE(stored.find("/out/lib.a"), std::string::npos) << record["artifacts"].dump();
  for (const std::string& edited :
       {(dir / "mirvek-ci.yaml").string(), stored + "/../../../../../../../../../../../etc/passwd",
        stored.substr(0, stored.find("/artifacts/") + 11) + "20200101-000000.000000000/x"}) {
    record["artifacts"][1]["stored_path"] = edited;
    writeFile(recordFile.string(), record.dump(2));
    HttpReply refused = srv.Get(run + one + "out/lib.a");
    EXPECT_EQ(refused.status, 404) << edited;
    EXPECT_EQ(refused.body.find("root:"), std::string::npos);
    EXPECT_EQ(srv.Get(run + "/artifacts/archive").status, 404) << edited;
  }
}

}  // namespace
}  // namespace vrk::e2e
