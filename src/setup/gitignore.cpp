/*
 * Decides whether a project lies in a git work tree and adds the data folder's line to a
 * .gitignore that lacks it. EnsureDataDirIgnored reads the file and passes its text to
 * DataDirIgnoreAddition, which asks IgnoresDataDir and builds the exact bytes to append. Only
 * EnsureDataDirIgnored writes; the others look or compute, and InGitWorkTree stands apart from
 * that chain.
 */
#include "setup/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"

namespace vrk::setup {

bool InGitWorkTree(const std::string& dir) {
  std::string at = dir;
  while (!at.empty()) {
    struct stat st {};
    if (::lstat((at == "/" ? std::string("/.git") : at + "/.git").c_str(), &st) == 0) return true;
    if (at == "/") break;
    const size_t slash = at.find_last_of('/');
    // "/a/b" goes to "/a", then "/", which is checked before the loop stops.
    at = slash == 0 ? "/" : at.substr(0, slash == std::string::npos ? 0 : slash);
  }
  return false;
}

bool IgnoresDataDir(std::string_view gitignore) {
  std::string_view rest = gitignore;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.ends_with('/')) line.remove_suffix(1);
    // Whole-line equality keeps "# .mirvek-ci" and "!.mirvek-ci/" from counting.
    if (line == ".mirvek-ci") return true;
  }
  return false;
}

std::string DataDirIgnoreAddition(std::string_view gitignore) {
  if (IgnoresDataDir(gitignore)) return "";
  const size_t firstNl = gitignore.find('\n');
  const std::string eol =
      firstNl != std::string_view::npos && firstNl > 0 && gitignore[firstNl - 1] == '\r' ? "\r\n"
                                                                                           : "\n";
  std::string add;
  // "bin" without a line end becomes "bin\n.mirvek-ci/\n"; without this the two names would merge.
  if (!gitignore.empty() && !gitignore.ends_with('\n')) add += eol;
  add += std::string(kDataDirIgnoreLine) + eol;
  return add;
}

Result<bool> EnsureDataDirIgnored(const std::string& path) {
  std::string current;
  if (auto text = ReadFile(path)) {
    // A missing file counts as empty text; other read errors stop before anything is appended.
    current = std::move(*text);
  } else if (!text.error().Is(ErrorKind::NotExist)) {
    return Fail(text.error());
  }
  const std::string add = DataDirIgnoreAddition(current);
  if (add.empty()) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  std::string_view left = add;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail("write " + path + ": " + ErrnoText(err));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail("close " + path + ": " + ErrnoText(errno));
  return true;
}

}  // namespace vrk::setup
