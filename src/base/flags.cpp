/*
 * Registers typed flags as setter closures and parses an argument list through them. Each
 * registration stores a name, whether the flag is boolean, and a closure that converts the text
 * and writes the caller's variable. Parse looks up each name, calls its closure, records the name
 * for IsSet and keeps the remaining arguments for Args. Registration must therefore come before
 * Parse.
 */
#include "base/flags.h"

#include <algorithm>

#include "base/text.h"

namespace vrk {

void FlagSet::Bool(const std::string& name, bool* target, const std::string& /*usage*/) {
  // The closure holds the raw pointer, so the target must outlive every Parse call. A value that
  // does not parse leaves the target as it was.
  flags_.push_back({name, true, [target](const std::string& v) {
                      auto b = ParseBool(v);
                      if (!b) return false;
                      *target = *b;
                      return true;
                    }});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& /*usage*/) {
  flags_.push_back({name, false, [target](const std::string& v) {
                      *target = v;
                      return true;
                    }});
}

void FlagSet::Int(const std::string& name, int64_t* target, const std::string& /*usage*/) {
  flags_.push_back({name, false, [target](const std::string& v) {
                      auto n = ParseIntLiteral(v);
                      if (!n) return false;
                      *target = *n;
                      return true;
                    }});
}

void FlagSet::Multi(const std::string& name, std::vector<std::string>* target,
                    const std::string& /*usage*/) {
  flags_.push_back({name, false, [target](const std::string& v) {
                      target->push_back(v);
                      return true;
                    }});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  // With a name registered twice, the first registration wins.
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsSet(const std::string& name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // A Parse that fails leaves Args empty, but flags set before the failing one have already
  // written their targets.
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" (conventionally standard input) and anything not starting with '-' end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so -define=a=b gives name define and value a=b. A trailing '=' as
    // in -name= counts as an explicit empty value and does not consume the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return Fail("flag: help requested", ErrorKind::Help);
      return Fail("flag provided but not defined: -" + name);
    }
    if (flag->isBool) {
      // A boolean flag never takes the next argument: "-json false" leaves "false" positional.
      if (!hasValue) value = "true";
      if (!flag->set(value)) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
    } else {
      if (!hasValue) {
        if (i >= args.size()) return Fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, even when it starts with '-'.
        value = args[i++];
      }
      if (!flag->set(value)) {
        return Fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
      }
    }
    // A repeated flag runs its setter each time but is listed once.
    if (!IsSet(name)) set_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace vrk
