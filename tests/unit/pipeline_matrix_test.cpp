/*
 * Checks how a job with a matrix becomes one job per variant, and how matrix references in text
 * are resolved for expanded, unexpanded and plain jobs. The helpers build jobs in memory, a test
 * copies them into a stage and the stage into a pipeline, and ExpandMatrix then rewrites that
 * pipeline in place. Results must therefore be read from p.Stages, because the local stage keeps
 * its old jobs. SubstituteMatrix takes its variables from the job it is given, so the same text
 * can resolve for one variant and fail for another.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/matrix.h"

using namespace vrk::pipeline;

namespace {

Job plainJob(std::string name, std::vector<std::string> needs = {}) {
  Job j;
  j.Name = std::move(name);
  j.Needs = std::move(needs);
  Step s;
  s.Name = "go";
  s.Run = "echo";
  j.Steps = {s};
  return j;
}

// Variants in file order, each with its variables.
Job matrixJob(std::string name, std::vector<std::pair<std::string, StringMap>> variants,
              std::vector<std::string> needs = {}) {
  // Matrix is looked up by variant name, so the sequence of the variants is kept apart in Order.
  // Both must be filled, since expansion follows Order when it is not empty.
  Job j = plainJob(std::move(name), std::move(needs));
  Strategy s;
  for (auto& [variant, vars] : variants) {
    s.Matrix[variant] = vars;
    s.Order.push_back(variant);
  }
  j.Strategy = s;
  return j;
}

std::vector<std::string> names(const Stage& st) {
  std::vector<std::string> out;
  for (const Job& j : st.Jobs) out.push_back(j.Name);
  return out;
}

TEST(MatrixExpand, StarterShape) {
  Pipeline p;
  Stage st;
  st.Name = "ci";
  // "summary" stands before "lint", which it needs, so the check also shows that expansion keeps
  // the written position of jobs and does not sort them by dependency.
  st.Jobs = {matrixJob("build", {{"dev", {{"target", "dev"}}}, {"prod", {{"target", "prod"}}}}),
             plainJob("summary", {"build", "lint"}), plainJob("lint")};
  p.Stages = {st};
  ExpandMatrix(p);

  const Stage& out = p.Stages[0];
  ASSERT_EQ(names(out), (std::vector<std::string>{"build[dev]", "build[prod]", "summary", "lint"}));
  const Job& prod = out.Jobs[1];
  EXPECT_EQ(prod.BaseName, "build");
  EXPECT_FALSE(prod.Strategy);
  ASSERT_TRUE(prod.Matrix);
  // Expansion adds the variant's name under "name" beside the declared variables. BaseName keeps
  // the name from before expansion, which "build[prod]" alone would not give directly.
  EXPECT_EQ(*prod.Matrix, (StringMap{{"name", "prod"}, {"target", "prod"}}));
  EXPECT_EQ(prod.Steps.size(), 1u);
  // Needs are rewritten in place, keeping the other entries where they were.
  EXPECT_EQ(out.Jobs[2].Needs, (std::vector<std::string>{"build[dev]", "build[prod]", "lint"}));
  EXPECT_TRUE(out.Jobs[2].BaseName.empty());
  EXPECT_FALSE(out.Jobs[2].Matrix);

  auto t = SubstituteMatrix("${matrix.target}/${matrix.name}", prod);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "prod/prod");
}

TEST(MatrixExpand, OrderRepeatsAndNameVariable) {
  Pipeline p;
  Stage st;
  // "zeta" declares its own variable called name and "alpha" declares nothing, so only "alpha"
  // gets the variant name under that key.
  Job m = matrixJob("t", {{"zeta", {{"name", "custom"}}}, {"alpha", {}}});
  m.Strategy->Order.push_back("zeta");  // a variant line written twice
  st.Jobs = {m};
  p.Stages = {st};
  ExpandMatrix(p);
  // Order is now zeta, alpha, zeta. The repeat is not merged, so two jobs share the name
  // "t[zeta]".
  ASSERT_EQ(names(p.Stages[0]), (std::vector<std::string>{"t[zeta]", "t[alpha]", "t[zeta]"}));
  // A variable called name wins in references but not in the job name.
  EXPECT_EQ(p.Stages[0].Jobs[0].Matrix->at("name"), "custom");
  EXPECT_EQ(*SubstituteMatrix("${matrix.name}", p.Stages[0].Jobs[0]), "custom");
  EXPECT_EQ(*SubstituteMatrix("${matrix.name}", p.Stages[0].Jobs[1]), "alpha");
}

TEST(MatrixExpand, EmptyOrderSortsAndEmptyMatrixStays) {
  Pipeline p;
  Stage st;
  Job sorted = matrixJob("s", {{"b", {}}, {"a", {}}});
  // With Order empty the variants come out sorted by name: "b" was added first, yet "s[a]" leads.
  sorted.Strategy->Order.clear();
  Job empty = plainJob("e");
  // The strategy is present but has no variants. The job keeps its name, so a need on "e" stays as
  // it is while a need on "s" becomes "s[a]", "s[b]".
  empty.Strategy = Strategy{};
  st.Jobs = {sorted, empty, plainJob("after", {"e", "s"})};
  Stage other;
  other.Jobs = {plainJob("x", {"s"})};  // another stage's needs are not rewritten
  p.Stages = {st, other};
  ExpandMatrix(p);
  EXPECT_EQ(names(p.Stages[0]), (std::vector<std::string>{"s[a]", "s[b]", "e", "after"}));
  EXPECT_TRUE(p.Stages[0].Jobs[2].Strategy) << "a matrix without variants is copied unchanged";
  EXPECT_EQ(p.Stages[0].Jobs[3].Needs, (std::vector<std::string>{"e", "s[a]", "s[b]"}));
  EXPECT_EQ(p.Stages[1].Jobs[0].Needs, std::vector<std::string>{"s"});
}

// Variants are not paired up: "b[u]" and "b[v]", at indexes 2 and 3, both need "a[x]" and "a[y]".
// Needs copied into expanded jobs are rewritten just like those of plain jobs.
TEST(MatrixExpand, MatrixJobNeedingMatrixJob) {
  Pipeline p;
  Stage st;
  st.Jobs = {matrixJob("a", {{"x", {}}, {"y", {}}}), matrixJob("b", {{"u", {}}, {"v", {}}}, {"a"})};
  p.Stages = {st};
  ExpandMatrix(p);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(p.Stages[0].Jobs[i].Needs, (std::vector<std::string>{"a[x]", "a[y]"}));
  }
}

TEST(MatrixSubstitute, FoldedJob) {
  // The job still has its strategy, so no single variant is chosen. "target" is declared by both
  // variants and resolves to the word "matrix", as does the name; "only" is declared by dev alone
  // and counts as unknown.
  Job j = matrixJob("build", {{"dev", {{"target", "d"}, {"only", "1"}}}, {"prod", {{"target", "p"}}}});
  struct Case {
    const char* text;
    const char* want;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"plain ${matrix", "plain ${matrix", false},
      {"${matrix.target}-${matrix.name}", "matrix-matrix", false},
      {"${matrix.only}", "unknown matrix variable \"only\" for job \"build\"", true},
      // Syntax is checked before variables.
      {"${matrix.only} ${matrix.a-b}",
       "invalid matrix reference syntax \"${matrix.a-b}\"; expected ${matrix.<name>}", true},
      {"${matrix.}", "invalid matrix reference syntax \"${matrix.}\"; expected ${matrix.<name>}", true},
  };
  for (const Case& c : cases) {
    auto r = SubstituteMatrix(c.text, j);
    if (c.fails) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.want) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(MatrixSubstitute, ExpandedAndPlainJobs) {
  Pipeline p;
  Stage st;
  st.Jobs = {matrixJob("build", {{"dev", {{"only", "1"}}}, {"prod", {}}}), plainJob("plain")};
  p.Stages = {st};
  ExpandMatrix(p);
  const Job& dev = p.Stages[0].Jobs[0];
  const Job& prod = p.Stages[0].Jobs[1];
  const Job& plain = p.Stages[0].Jobs[2];

  EXPECT_EQ(*SubstituteMatrix("v${matrix.only}", dev), "v1");
  // None of the three names exists in prod, and the error names the last one in the text.
  auto missing = SubstituteMatrix("${matrix.a} ${matrix.only} ${matrix.b}", prod);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown matrix variable \"b\" for job \"build[prod]\"");
  auto bad = SubstituteMatrix("${matrix.name} ${matrix.x y}", dev);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid matrix reference syntax \"${matrix.x y}\"; expected ${matrix.<name>}");

  EXPECT_EQ(*SubstituteMatrix("no references here", plain), "no references here");
  auto nonMatrix = SubstituteMatrix("${matrix.target}", plain);
  ASSERT_FALSE(nonMatrix);
  EXPECT_EQ(nonMatrix.error().message(), "matrix variable reference used in non-matrix job \"plain\"");
  // Even a malformed reference is a matrix reference for a plain job.
  EXPECT_FALSE(SubstituteMatrix("${matrix.}", plain));
}

TEST(MatrixCommon, VariablesOfEveryVariant) {
  Strategy s;
  // Only names count, not values: {x, y}, {y, z} and {y} have just y in common, although its value
  // differs in the three variants.
  s.Matrix = {{"a", {{"x", "1"}, {"y", "1"}}}, {"b", {{"y", "2"}, {"z", "2"}}}, {"c", {{"y", "3"}}}};
  EXPECT_EQ(commonMatrixVariables(s), std::set<std::string>{"y"});
  EXPECT_TRUE(commonMatrixVariables(Strategy{}).empty());
}

TEST(MatrixExpand, ManyVariantsStayLinear) {
  // A wide matrix plus many dependants: each dependant gets every expanded name, nothing more.
  Pipeline p;
  Stage st;
  std::vector<std::pair<std::string, StringMap>> variants;
  // The numbers have no leading zeros, so sorting by name would put "v99" last. Finding "m[v199]"
  // at the end below shows that the written order was kept.
  for (int i = 0; i < 200; ++i) variants.push_back({"v" + std::to_string(i), {{"i", std::to_string(i)}}});
  st.Jobs = {matrixJob("m", variants)};
  for (int i = 0; i < 200; ++i) st.Jobs.push_back(plainJob("d" + std::to_string(i), {"m"}));
  p.Stages = {st};
  ExpandMatrix(p);
  // 200 expanded jobs fill indexes 0 to 199 and the 200 dependants follow, so index 399 is "d199".
  ASSERT_EQ(p.Stages[0].Jobs.size(), 400u);
  EXPECT_EQ(p.Stages[0].Jobs[199].Name, "m[v199]");
  EXPECT_EQ(p.Stages[0].Jobs[399].Needs.size(), 200u);
  EXPECT_EQ(p.Stages[0].Jobs[399].Needs.back(), "m[v199]");
}

}  // namespace
