/*
 * Parses command-line flags into caller-owned variables. addString and addBool store a target
 * pointer and record its current value as the default text, so targets must hold their defaults
 * before registering and must stay valid while parse runs. parse walks the arguments once, writing
 * each value straight into its target, and usage lists the flags sorted by name.
 */
#include "base/flags.h"

#include <algorithm>

namespace base {

namespace {

bool parseBool(const std::string& s, bool* out) {
  // Six spellings each way; other case mixes such as "tRUE", and words like "yes", are rejected.
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

void FlagSet::addString(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), target, nullptr, *target});
}

void FlagSet::addBool(std::string name, bool* target, std::string usage) {
  flags_.push_back(
      {std::move(name), std::move(usage), nullptr, target, *target ? "true" : "false"});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any word not starting with a dash ends parsing with kOk, leaving later
    // arguments unread.
    if (arg.size() < 2 || arg[0] != '-') {
      return Outcome::kOk;  // first non-flag argument
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        return Outcome::kOk;  // "--" ends the flags
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects a third dash ("---x") and an empty name ("-=v").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // help and h give kHelp only when not registered as flags, since find runs first.
      if (name == "help" || name == "h") {
        return Outcome::kHelp;
      }
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->boolean != nullptr) {
      // A bare boolean flag sets true and never consumes the next argument, so "-allow-remote
      // false" leaves "false" as the first non-flag word.
      if (!hasValue) {
        *f->boolean = true;
      } else if (!parseBool(value, f->boolean)) {
        error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Outcome::kError;
      }
      continue;
    }
    // A string flag without "=" takes the next argument even if it starts with a dash, e.g.
    // "-token -x" sets token to "-x".
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      value = args[++i];
    }
    *f->text = value;
  }
  return Outcome::kOk;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) {
    sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->text != nullptr) {
      out += " string";
    }
    out += "\n    \t" + f->usage;
    if (f->text != nullptr && !f->defaultText.empty()) {
      out += " (default \"" + f->defaultText + "\")";
    } else if (f->boolean != nullptr && f->defaultText == "true") {
      out += " (default true)";
    }
    out += "\n";
  }
  return out;
}

}  // namespace base
