// Command-line flag parsing shared by every command.
//
// Arguments are read left to right until the first non-flag (a lone "-" is a non-flag; "--" is
// consumed and ends the flags). A flag is -name, --name, -name=value or --name=value. Boolean flags
// are set by bare name or =value and never take the next argument; other flags take =value or the
// next argument. Errors:
//   "flag provided but not defined: -name"
//   "flag needs an argument: -name"
//   "invalid value \"x\" for flag -name: parse error"
//   "invalid boolean value \"x\" for -name: parse error"
//   "bad flag syntax: ---x"
//   -h / -help / --help when not defined: an error of kind Help ("flag: help requested").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vrk {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Bool(const std::string& name, bool* target, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& usage);
  void Int(const std::string& name, int64_t* target, const std::string& usage);
  // A repeatable flag: every occurrence appends its value.
  void Multi(const std::string& name, std::vector<std::string>* target, const std::string& usage);

  Status Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was set on the command line.
  bool IsSet(const std::string& name) const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    bool isBool = false;
    std::function<bool(const std::string&)> set;  // false: the value does not parse
  };
  const Flag* find(const std::string& name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
};

}  // namespace vrk
