/*
 * Checks how supplied values and defaults become a pipeline's parameter values, which of them are
 * hidden as secrets, and how references to them in text are replaced. ResolveParameters checks the
 * supplied map against the declarations, returns real and displayable values, and on success
 * stores the real ones in the pipeline. SubstituteParameters and SecretParameterValues work from
 * that stored map, so resolution has to come first. SubstituteParams does the replacement on a map
 * passed in directly, which lets its edge cases be tested without a pipeline.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/params.h"

using namespace vrk::pipeline;

namespace {

// With nothing else set, the parameter is optional, has no default and accepts any value. Tests
// switch on just the fields they need.
Parameter param(std::string name) {
  Parameter p;
  p.Name = std::move(name);
  return p;
}

// target (default dev, allowed dev/staging/prod), packageName (required), apiToken (secret name).
Pipeline deployPipeline() {
  Pipeline p;
  Parameter target = param("target");
  target.Default = "dev";
  // Kept apart from the text because an empty default is valid; the text alone could not tell it
  // from no default.
  target.DefaultDefined = true;
  target.Allowed = {"dev", "staging", "prod"};
  Parameter pkg = param("packageName");
  pkg.Required = true;
  pkg.RequiredDefined = true;
  p.Parameters = {target, pkg, param("apiToken")};
  return p;
}

TEST(ParamsResolve, DefaultsRequiredAndOptional) {
  Pipeline p = deployPipeline();
  auto missing = ResolveParameters(p, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "required parameter \"packageName\" was not provided");
  // The values are stored only once the whole resolution has succeeded, so a failed call leaves no
  // partial map behind.
  EXPECT_FALSE(p.ParameterValues) << "nothing may change on failure";

  auto ok = ResolveParameters(p, {{"packageName", "web"}});
  ASSERT_TRUE(ok) << ok.error().message();
  // "target" comes from its default. "apiToken" was neither supplied nor given a default, so it
  // has no entry at all, not an empty one.
  EXPECT_EQ(ok->values, (StringMap{{"packageName", "web"}, {"target", "dev"}}));
  EXPECT_EQ(ok->display, (StringMap{{"packageName", "web"}, {"target", "dev"}}));
  ASSERT_TRUE(p.ParameterValues);
  EXPECT_EQ(*p.ParameterValues, ok->values);
}

// The first two cases supply the required parameter so that only "target" can fail. An explicit
// empty string counts as a supplied value: it does not fall back to the default "dev".
TEST(ParamsResolve, Errors) {
  struct Case {
    const char* name;
    StringMap supplied;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"value outside allowed list", {{"packageName", "web"}, {"target", "qa"}},
       "parameter \"target\" value \"qa\" is not allowed; allowed values: dev, staging, prod"},
      {"empty value is still compared", {{"packageName", "web"}, {"target", ""}},
       "parameter \"target\" value \"\" is not allowed; allowed values: dev, staging, prod"},
      // The unknown key wins over the missing required parameter.
      {"undeclared key first", {{"nope", "1"}}, "unknown parameter \"nope\""},
      {"quoted with escapes", {{"a\"b", "1"}, {"packageName", "x"}}, "unknown parameter \"a\\\"b\""},
  };
  for (const Case& c : cases) {
    // A fresh pipeline for each case, so that the check for unset values cannot be affected by an
    // earlier one.
    Pipeline p = deployPipeline();
    auto r = ResolveParameters(p, c.supplied);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_FALSE(p.ParameterValues) << c.name;
  }
}

// A parameter is secret by its name or by its flag, and either one masks both the value and the
// allowed list, which would otherwise reveal what the secret can be. The last case uses the same
// declaration without the flag and shows everything in clear.
TEST(ParamsResolve, SecretValuesNeverReachErrors) {
  struct Case {
    const char* name;
    std::string param;
    bool secretFlag;
    StringMap supplied;  // empty: the default is used
    const char* want;
  };
  const std::vector<Case> cases = {
      {"sensitive name", "apiToken", false, {{"apiToken", "s3cr3t-value"}},
       "parameter \"apiToken\" value \"****\" is not allowed; allowed values: ****"},
      {"marked secret", "region", true, {{"region", "s3cr3t-value"}},
       "parameter \"region\" value \"****\" is not allowed; allowed values: ****"},
      {"secret default outside the list", "region", true, {},
       "parameter \"region\" value \"****\" is not allowed; allowed values: ****"},
      {"ordinary parameter shows its value", "region", false, {{"region", "eu-west"}},
       "parameter \"region\" value \"eu-west\" is not allowed; allowed values: a, b"},
  };
  for (const Case& c : cases) {
    Pipeline p;
    Parameter decl = param(c.param);
    decl.Secret = c.secretFlag;
    decl.Allowed = {"a", "b"};
    // Lies outside the allowed list, so the case that supplies nothing fails too: defaults are
    // compared with the list just like supplied values.
    decl.Default = "s3cr3t-default";
    decl.DefaultDefined = true;
    p.Parameters = {decl};
    auto r = ResolveParameters(p, c.supplied);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }

  Pipeline p;
  Parameter marked = param("region");
  marked.Secret = true;
  // "region" is declared twice, first without the flag and then with it.
  p.Parameters = {param("region"), marked, param("plain")};
  EXPECT_TRUE(IsSecretParameterName(p, "region")) << "the last declaration counts";
  EXPECT_TRUE(IsSecretParameterName(p, "MY_PASSWORD")) << "undeclared but sensitive";
  EXPECT_FALSE(IsSecretParameterName(p, "plain"));
  EXPECT_FALSE(IsSecretParameterName(p, "undeclared"));
}

TEST(ParamsResolve, EmptyDefaultAndSecretDisplay) {
  Pipeline p;
  Parameter empty = param("suffix");
  empty.DefaultDefined = true;  // an empty default is still a default
  Parameter db = param("dbPassword");
  Parameter flagged = param("region");
  flagged.Secret = true;
  p.Parameters = {empty, db, flagged};
  auto r = ResolveParameters(p, {{"dbPassword", "hunter2"}, {"region", "eu"}});
  // "dbPassword" is masked for its name and "region" for its flag. Masking affects only the
  // display map; values keeps the real text, because substitution and the list of secrets need it.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->values, (StringMap{{"dbPassword", "hunter2"}, {"region", "eu"}, {"suffix", ""}}));
  EXPECT_EQ(r->display, (StringMap{{"dbPassword", "****"}, {"region", "****"}, {"suffix", ""}}));
  EXPECT_EQ(SecretParameterValues(p), (std::vector<std::string>{"hunter2", "eu"}));
}

TEST(ParamsSecrets, ValuesBeforeResolutionAndEmptyValues) {
  Pipeline p;
  Parameter tok = param("GITHUB_TOKEN");
  // An empty string occurs at every position of a text, so as something to mask it would be
  // useless.
  tok.DefaultDefined = true;  // empty secret values are not masked
  p.Parameters = {tok, param("plain")};
  EXPECT_TRUE(SecretParameterValues(p).empty());
  ASSERT_TRUE(ResolveParameters(p, {{"plain", "x"}}));
  EXPECT_TRUE(SecretParameterValues(p).empty());
  // Resolving the same pipeline again replaces the stored values, so the token supplied now is
  // found where the empty default was before.
  ASSERT_TRUE(ResolveParameters(p, {{"plain", "x"}, {"GITHUB_TOKEN", "t0k"}}));
  EXPECT_EQ(SecretParameterValues(p), std::vector<std::string>{"t0k"});
}

// The match ignores case and finds a word anywhere in the name, as in "MY_SECRET_X". Spelling
// still matters: "apikey" and "API_KEY" match but "api-key" does not, and "privatekey" needs its
// underscore.
TEST(ParamsSecrets, SensitiveNames) {
  for (const char* name : {"secret", "MY_SECRET_X", "apiToken", "Password", "db_passwd", "API_KEY",
                           "apikey", "ssh_private_key", "awsCredentials"}) {
    EXPECT_TRUE(IsSensitiveName(name)) << name;
  }
  for (const char* name : {"", "target", "api-key", "privatekey", "pass", "tok"}) {
    EXPECT_FALSE(IsSensitiveName(name)) << name;
  }
}

TEST(ParamsSecrets, SecretParameterReference) {
  Pipeline p;
  Parameter flagged = param("region");
  flagged.Secret = true;
  p.Parameters = {param("target"), flagged, param("deployToken")};
  struct Case {
    const char* text;
    const char* name;  // nullptr: none
  };
  // The first secret reference in the text is reported, not the first declared: in the third case
  // "deployToken" wins although "region" is declared before it.
  const std::vector<Case> cases = {
      {"out/${params.target}", nullptr},
      {"${params.target}/${params.region}/${params.deployToken}", "region"},
      {"${params.deployToken}-${params.region}", "deployToken"},
      {"${params.undeclaredSecret}", nullptr},  // undeclared names are not secret here
      {"${params.region x}", nullptr},          // malformed references are not references
      {"$params.region", nullptr},
  };
  for (const Case& c : cases) {
    SecretReference r = SecretParameterReference(p, c.text);
    // A null name in the table means that nothing should be found, and the returned name must then
    // be empty.
    EXPECT_EQ(r.found, c.name != nullptr) << c.text;
    EXPECT_EQ(r.name, c.name ? c.name : "") << c.text;
  }
}

TEST(ParamsSubstitute, Table) {
  // Two values look like references themselves. "nested" holds a well-formed one, which is left in
  // the result as plain text; "bad" holds a malformed one, which makes the call fail because the
  // check for malformed references sees the text after replacement.
  const StringMap values = {{"a", "1"}, {"empty", ""}, {"nested", "${params.a}"},
                            {"bad", "${params.x y}"}};
  struct Case {
    const char* text;
    const char* want;  // result, or the error when `fails`
    bool fails;
  };
  // With several faults of one kind the choice differs: of two unknown names the last is reported
  // ("missing2"), of two malformed references the first ("${params.}"). An unclosed reference is
  // no error and stays as written.
  const std::vector<Case> cases = {
      {"no refs ${HOME} $params.a", "no refs ${HOME} $params.a", false},
      {"${params.a}-${params.a}${params.empty}.", "1-1.", false},
      // A replacement is not scanned again.
      {"${params.nested}", "${params.a}", false},
      // The inner well-formed reference is replaced; what is left is no longer a reference.
      {"${params.${params.a}", "${params.1", false},
      {"${params.missing1} ${params.a} ${params.missing2}",
       "unknown parameter reference \"missing2\"", true},
      {"${params.} and ${params.1x}", "invalid parameter reference \"${params.}\"; expected ${params.<name>}",
       true},
      // An unknown reference is reported before any malformed one.
      {"${params.a-b} ${params.nope}", "unknown parameter reference \"nope\"", true},
      // A value that itself holds a broken reference leaves the text broken.
      {"${params.bad}", "invalid parameter reference \"${params.x y}\"; expected ${params.<name>}",
       true},
      {"unclosed ${params.a", "unclosed ${params.a", false},
  };
  for (const Case& c : cases) {
    auto r = SubstituteParams(c.text, values);
    if (c.fails) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.want) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

TEST(ParamsSubstitute, PipelineValues) {
  Pipeline p = deployPipeline();
  // Before resolution even a parameter with a default is unknown, because defaults enter the
  // stored map only when ResolveParameters runs.
  auto before = SubstituteParameters(p, "${params.target}");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "unknown parameter reference \"target\"");

  ASSERT_TRUE(ResolveParameters(p, {{"packageName", "web"}}));
  auto after = SubstituteParameters(p, "deploy ${params.packageName} to ${params.target}");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "deploy web to dev");
  // An optional parameter without default or value has no entry.
  auto optional = SubstituteParameters(p, "${params.apiToken}");
  ASSERT_FALSE(optional);
  EXPECT_EQ(optional.error().message(), "unknown parameter reference \"apiToken\"");
}

}  // namespace
