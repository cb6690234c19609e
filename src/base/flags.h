#pragma once

#include <string>
#include <vector>

namespace base {

// A command-line parser with the common Unix-tool conventions of this agent:
// flags with one or two dashes, "-name=value" or "-name value", boolean flags
// true when given alone and false only as "-name=false"; parsing stops at the
// first non-flag argument or "--".
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void addString(std::string name, std::string* target, std::string usage);
  void addBool(std::string name, bool* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, error() holds the message ("flag provided but not defined: -x").
  Outcome parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // "Usage of <program>:" and one entry per flag, in name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string defaultText;
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::string error_;
};

}  // namespace base
