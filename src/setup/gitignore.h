// Keeping the local data folder out of version control: `vrk init` in a git work tree makes sure
// the project's .gitignore names it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrk::setup {

// The line `vrk init` adds.
inline constexpr std::string_view kDataDirIgnoreLine = ".mirvek-ci/";

// Whether `dir` (an absolute path) or one of its ancestors holds a ".git" entry: a folder in an
// ordinary clone, a file in a linked work tree or a submodule.
bool InGitWorkTree(const std::string& dir);

// Whether a .gitignore text already ignores the data folder at its top level (".mirvek-ci/",
// ".mirvek-ci", "/.mirvek-ci/" or "/.mirvek-ci" on a line of its own, surrounding blanks and a
// CR line end ignored).
bool IgnoresDataDir(std::string_view gitignore);

// The text to append to `gitignore` so that it ignores the data folder: empty when it already
// does; otherwise the line, preceded by a line end when the text does not end with one, in the
// text's own line-end style (CR LF when its first line ends so).
std::string DataDirIgnoreAddition(std::string_view gitignore);

// Appends the line to the .gitignore at `path` when needed, creating the file when it is
// missing; an existing file is only ever appended to (a link keeps pointing where it did).
// Returns whether the file changed.
Result<bool> EnsureDataDirIgnored(const std::string& path);

}  // namespace vrk::setup
