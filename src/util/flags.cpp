#include "util/flags.hpp"

#include <algorithm>
#include <iostream>

#include "util/duration.hpp"
#include "util/text.hpp"

namespace kestrova {
namespace {

Result<bool> parse_bool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return fail("parse error");
}

// A signed integer in decimal, or with a 0x, 0o, 0b or (octal) 0 prefix.
Result<std::int64_t> parse_int(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      text.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  if (text.empty()) {
    return fail("parse error");
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return fail("parse error");
    }
    if (digit >= base) {
      return fail("parse error");
    }
    auto b = static_cast<std::uint64_t>(base);
    auto d = static_cast<std::uint64_t>(digit);
    if (value > (kLimit - d) / b) {
      return fail("value out of range");
    }
    value = value * b + d;
  }
  if (!negative && value == kLimit) {
    return fail("value out of range");
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

FlagSet::Option& FlagSet::add(std::string name, Kind kind, std::string help) {
  Option& option = options_.emplace_back();
  option.name = std::move(name);
  option.kind = kind;
  option.help = std::move(help);
  return option;
}

const bool& FlagSet::add_bool(std::string name, bool default_value, std::string help) {
  Option& option = add(std::move(name), Kind::boolean, std::move(help));
  option.b = default_value;
  option.default_text = text_of(option);
  return option.b;
}

const std::string& FlagSet::add_string(std::string name, std::string default_value,
                                       std::string help) {
  Option& option = add(std::move(name), Kind::string, std::move(help));
  option.s = std::move(default_value);
  option.default_text = text_of(option);
  return option.s;
}

const std::int64_t& FlagSet::add_int(std::string name, std::int64_t default_value,
                                     std::string help) {
  Option& option = add(std::move(name), Kind::integer, std::move(help));
  option.i = default_value;
  option.default_text = text_of(option);
  return option.i;
}

const std::chrono::nanoseconds& FlagSet::add_duration(std::string name,
                                                      std::chrono::nanoseconds default_value,
                                                      std::string help) {
  Option& option = add(std::move(name), Kind::duration, std::move(help));
  option.d = default_value;
  option.default_text = text_of(option);
  return option.d;
}

std::string FlagSet::text_of(const Option& option) {
  switch (option.kind) {
    case Kind::boolean:
      return option.b ? "true" : "false";
    case Kind::string:
      return option.s;
    case Kind::integer:
      return std::to_string(option.i);
    case Kind::duration:
      return format_duration(option.d);
  }
  return {};
}

Result<void> FlagSet::set_value(Option& option, std::string_view text) {
  switch (option.kind) {
    case Kind::boolean: {
      auto b = parse_bool(text);
      if (!b) {
        return fail(b.error());
      }
      option.b = *b;
      return {};
    }
    case Kind::string:
      option.s = std::string(text);
      return {};
    case Kind::integer: {
      auto i = parse_int(text);
      if (!i) {
        return fail(i.error());
      }
      option.i = *i;
      return {};
    }
    case Kind::duration: {
      auto d = parse_duration(text);
      if (!d) {
        return fail("parse error");
      }
      option.d = *d;
      return {};
    }
  }
  return {};
}

FlagSet::Option* FlagSet::find(std::string_view name) {
  for (Option& option : options_) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

Error FlagSet::complain(std::string message) const {
  *out_ << message << '\n';
  print_usage(*out_);
  return Error(std::move(message));
}

void FlagSet::print_usage(std::ostream& out) const {
  if (!usage_.empty()) {
    out << "Usage: " << usage_ << "\n\nOptions:\n";
  } else if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  print_defaults(out);
}

void FlagSet::print_defaults(std::ostream& out) const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_) {
    sorted.push_back(&option);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  for (const Option* option : sorted) {
    std::string line = "  -" + option->name;
    switch (option->kind) {
      case Kind::boolean:
        break;
      case Kind::string:
        line += " string";
        break;
      case Kind::integer:
        line += " int";
        break;
      case Kind::duration:
        line += " duration";
        break;
    }
    // One-letter booleans keep their help on the same line.
    if (line.size() <= 4) {
      line += '\t';
    } else {
      line += "\n    \t";
    }
    for (char c : option->help) {
      line += c;
      if (c == '\n') {
        line += "    \t";
      }
    }
    static const char* zero[] = {"false", "", "0", "0s"};
    if (option->default_text != zero[static_cast<int>(option->kind)]) {
      if (option->kind == Kind::string) {
        line += " (default " + quote(option->default_text) + ")";
      } else {
        line += " (default " + option->default_text + ")";
      }
    }
    out << line << '\n';
  }
}

Result<void> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // A negative number is an argument ("cache limit -1"), left to the command's check.
    if (dashes == 1 && name.find_first_not_of("0123456789") == std::string::npos &&
        find(name) == nullptr) {
      break;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(complain("bad flag syntax: " + arg));
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Option* option = find(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        print_usage(*out_);
        return fail(Error("flag: help requested", ErrorKind::help_requested));
      }
      return fail(complain("flag provided but not defined: -" + name));
    }
    if (option->kind == Kind::boolean) {
      if (!has_value) {
        option->b = true;
      } else if (auto set = set_value(*option, value); !set) {
        return fail(complain("invalid boolean value " + quote(value) + " for -" + name + ": " +
                             set.error().message()));
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) {
      return fail(complain("flag needs an argument: -" + name));
    }
    if (auto set = set_value(*option, value); !set) {
      return fail(complain("invalid value " + quote(value) + " for flag -" + name + ": " +
                           set.error().message()));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kestrova
