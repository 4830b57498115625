// Command-line options, one set per command.
//
// Options are written "-name" or "--name", with the value after "=" or in the next
// argument; a boolean is set by its name alone and cleared with "=false". Parsing stops
// at the first argument that is not an option, or after "--"; a negative number ("-1")
// that names no option is an argument, not an option. "-h" and "-help" (one or two
// dashes) ask for help unless an option of that name exists.
//
// The parser prints its own complaints and the option list to its output (standard
// error by default) and reports them as errors: kind help_requested for a help
// request, a generic error whose message is the complaint otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kestrova {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registration returns the option's value, valid as long as the set lives.
  const bool& add_bool(std::string name, bool default_value, std::string help);
  const std::string& add_string(std::string name, std::string default_value, std::string help);
  const std::int64_t& add_int(std::string name, std::int64_t default_value, std::string help);
  const std::chrono::nanoseconds& add_duration(std::string name,
                                               std::chrono::nanoseconds default_value,
                                               std::string help);

  Result<void> parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& args() const { return rest_; }
  const std::string& name() const { return name_; }

  void set_output(std::ostream& out) { out_ = &out; }
  // What the usage shows as the invocation ("kestrova translate FILE [-o OUT]");
  // without one it is "Usage of NAME:".
  void set_usage(std::string usage) { usage_ = std::move(usage); }
  // "Usage: <invocation>" (or "Usage of NAME:") and the option list.
  void print_usage(std::ostream& out) const;
  void print_defaults(std::ostream& out) const;

 private:
  enum class Kind { boolean, string, integer, duration };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string default_text;
    bool b = false;
    std::string s;
    std::int64_t i = 0;
    std::chrono::nanoseconds d{0};
  };
  Option& add(std::string name, Kind kind, std::string help);
  Option* find(std::string_view name);
  Error complain(std::string message) const;
  static std::string text_of(const Option& option);
  static Result<void> set_value(Option& option, std::string_view text);

  std::string name_;
  std::string usage_;
  std::deque<Option> options_;  // stable addresses for the returned references
  std::vector<std::string> rest_;
  std::ostream* out_;
};

}  // namespace kestrova
