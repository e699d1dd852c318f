/*
 * Gathers the build's identity into one record and prints it as text or JSON. Version, commit and
 * build date are fixed by macros at compile time, while system and architecture come from the
 * store's host functions on each call. The serve command parses the same JSON into its options, so
 * changed keys reach the server too.
 */
#include "cli/version.h"

#include <ostream>

#include "base/flags.h"
#include "base/json_writer.h"
#include "cli/commands.h"
#include "store/build.h"

// Release builds pass their own values; a plain build shows these defaults.
#ifndef VRK_VERSION
#define VRK_VERSION "0.1.0"
#endif
#ifndef VRK_COMMIT
#define VRK_COMMIT "dev"
#endif
#ifndef VRK_BUILT
#define VRK_BUILT "unknown"
#endif

namespace vrk::cli {

namespace {

constexpr const char* kVersionUsage = "usage: vrk version [--json]";

// Clang also defines __GNUC__, so it has to be tested first or it would be reported as g++.
constexpr const char* compilerText() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

versionInfo currentVersion() {
  return versionInfo{
      .Name = "Mirvek CI/CD Studio",
      .Version = VRK_VERSION,
      .Commit = VRK_COMMIT,
      .Built = VRK_BUILT,
      .Compiler = compilerText(),
      .OS = store::HostOS(),
      .Arch = store::HostArchitecture(),
  };
}

std::string versionJson(const versionInfo& v) {
  JsonWriter w;
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("version").String(v.Version);
  w.Key("commit").String(v.Commit);
  w.Key("built").String(v.Built);
  w.Key("compiler").String(v.Compiler);
  w.Key("os").String(v.OS);
  w.Key("arch").String(v.Arch);
  w.EndObject();
  return w.Take();
}

Status versionCommand(const Args& args, std::ostream& out) {
  FlagSet fs("version");
  bool json = false;
  fs.Bool("json", &json, "print machine-readable JSON");
  // A parse failure and a leftover positional argument end alike, with the usage line replacing
  // the parser's own message.
  if (!fs.Parse(args) || !fs.Args().empty()) return Fail(kVersionUsage, ErrorKind::Usage);

  const versionInfo v = currentVersion();
  if (json) {
    out << versionJson(v) << '\n';
  } else {
    // The text form leaves out the compiler, which only the JSON form carries.
    out << v.Name << '\n'
        << "Version: " << v.Version << '\n'
        << "Commit: " << v.Commit << '\n'
        << "Built: " << v.Built << '\n'
        << "OS/Arch: " << v.OS << '/' << v.Arch << '\n';
  }
  return checkWritten(out);
}

}  // namespace vrk::cli
