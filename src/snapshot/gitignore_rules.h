// The patterns of a project's .gitignore files, so that a capture leaves out what the project
// itself declares as not source (build output, generated files, local settings).
//
// The patterns are read here rather than asking git (`git ls-files -co --exclude-standard`):
// the same folder then gives the same capture whether or not it is a git work tree, whether or not
// git is installed, and whatever the user's global excludes say (those describe one person's
// machine, not the project). Only the .gitignore files inside the captured tree count.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::snapshot {

class GitIgnore {
 public:
  // Adds the patterns of the .gitignore text found in folder `dir` (relative to the captured
  // root, '/'-separated, "" for the root itself). A folder's file must be added before any of
  // its entries is asked about.
  void add(std::string_view dir, std::string_view text);

  // Whether the entry at `rel` (relative to the root, '/'-separated) is ignored by the patterns of
  // its ancestor folders: the last matching pattern decides, a deeper file's patterns coming
  // after a shallower one's, and a negated pattern ("!x") re-includes. The caller skips an ignored
  // folder with its content, so a file inside one is never re-included (as with git).
  bool ignored(std::string_view rel, bool isDir) const;

 private:
  struct Pattern {
    std::string glob;       // without the leading "!", leading "/" and trailing "/"
    bool negated = false;
    bool dirOnly = false;   // written with a trailing "/"
    bool basename = false;  // no "/" inside: matches the last path element at any depth
  };
  std::map<std::string, std::vector<Pattern>, std::less<>> byDir_;
};

// The text of the .gitignore in the folder at `dirPath`, empty when there is none. Only a regular
// file counts (a link is not followed) and only its first MiB is read; an unreadable file counts
// as empty, as git reads past one with a warning.
std::string ReadGitIgnoreFile(const std::string& dirPath);

// Glob matching as .gitignore patterns use it: "*" and "?" never match "/", "[...]" is a class
// ("!" or "^" negates it, "a-z" is a range), "\" quotes the next character, "**/" stands for any
// number of whole folders (none included), a trailing "/**" for everything inside.
bool GitGlobMatch(std::string_view pattern, std::string_view text);

}  // namespace vrk::snapshot
