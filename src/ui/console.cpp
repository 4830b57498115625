/*
 * Writes labels, values and states as lines on one shared stream, and errors on a second. Styles
 * come from render, which adds escape codes only while colour_enabled says so; the printers
 * measure the plain text first and choose between one line and two. The streams and the colour
 * override are process-wide, and the stream pointers have no lock, so redirect them before other
 * threads print.
 */
#include "ui/console.hpp"

#include <atomic>
#include <iostream>

#include "platform/platform.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace kestrova::ui {
namespace {

constexpr size_t kLabelWidth = 10;
constexpr size_t kInlineLimit = 64;
constexpr size_t kCheckLabelWidth = 16;

// -1: decide from the process; 0 or 1: forced.
std::atomic<int> forced_colour{-1};
// Borrowed, not owned: a stream given to set_output or set_error_output must outlive the last
// print to it.
std::ostream* out_stream = &std::cout;
std::ostream* err_stream = &std::cerr;

bool process_colour() {
  static const bool enabled = platform::platformColourEnabled();
  return enabled;
}

// SGR parameters of the 16-colour palette: 0-7 are 30-37, 8-15 are 90-97.
std::string foreground(int colour) {
  return std::to_string(colour < 8 ? 30 + colour : 90 + colour - 8);
}

// The closing code resets every attribute, so styled text placed inside other styled text would
// end the outer style early. Empty text gets no codes.
std::string render(std::string_view text, const std::string& sgr) {
  if (!colour_enabled() || text.empty()) {
    return std::string(text);
  }
  return "\x1b[" + sgr + "m" + std::string(text) + "\x1b[0m";
}

// Pads before styling, so the width counts the label's cells and no escape bytes. A label of 10
// cells or more is left whole and pushes its value to the right.
std::string row_label(std::string_view label) {
  std::string padded(label);
  size_t width = display_width(label);
  if (width < kLabelWidth) {
    padded.append(kLabelWidth - width, ' ');
  }
  return render(padded, foreground(12));
}

void printCheckLine(const std::string& glyph, std::string_view label, std::string_view detail) {
  std::ostream& out = output();
  if (detail.empty()) {
    out << "  " << glyph << "  " << label << '\n';
  } else if (display_width(detail) <= kInlineLimit) {
    out << "  " << glyph << "  " << pad_right(label, kCheckLabelWidth) << "  " << detail << '\n';
  } else {
    out << "  " << glyph << "  " << label << '\n';
    PrintDetail(detail);
  }
}

}  // namespace

bool colour_enabled() {
  int forced = forced_colour.load();
  return forced < 0 ? process_colour() : forced == 1;
}

void override_colour(std::optional<bool> enabled) {
  forced_colour = enabled ? (*enabled ? 1 : 0) : -1;
}

void set_output(std::ostream& out) {
  out_stream = &out;
}
void set_error_output(std::ostream& err) {
  err_stream = &err;
}
std::ostream& output() {
  return *out_stream;
}

std::string OK(std::string_view text) {
  return render(text, foreground(10));
}
std::string Fail(std::string_view text) {
  return render(text, foreground(9));
}
std::string Warn(std::string_view text) {
  return render(text, foreground(11));
}
std::string Dim(std::string_view text) {
  return render(text, foreground(8));
}
std::string Bold(std::string_view text) {
  return render(text, "1");
}

void PrintHeader(std::string_view text) {
  output() << Bold(text) << '\n';
}

void PrintBlank() {
  output() << '\n';
}

void PrintRow(std::string_view label, std::string_view value) {
  if (display_width(value) <= kInlineLimit) {
    output() << "  " << row_label(label) << "  " << value << '\n';
    return;
  }
  output() << "  " << render(label, foreground(12)) << '\n';
  PrintHint(value);
}

void PrintCheck(bool passed, std::string_view label, std::string_view detail) {
  printCheckLine(passed ? OK("\u2713") : Fail("\u2717"), label, detail);
}

void PrintWarn(std::string_view label, std::string_view detail) {
  printCheckLine(Warn("\u26a0"), label, detail);
}

void PrintSkip(std::string_view label, std::string_view detail) {
  printCheckLine(Dim("\u25cb"), label, detail);
}

void PrintHint(std::string_view text) {
  // The 14 spaces equal the indent of 2, the label's 10 and the gap of 2, so a moved value keeps
  // the column of the short ones.
  output() << "              " << Dim(text) << '\n';
}

void PrintDetail(std::string_view text) {
  output() << "     " << Dim(text) << '\n';
}

void PrintError(const Error& error) {
  *err_stream << render("Error:", "1;" + foreground(9)) << ' ' << error.message() << '\n';
  err_stream->flush();
}

std::string CompactPath(std::string_view path) {
  std::string home = platform::platformHomeDir();
  if (home.empty()) {
    return std::string(path);
  }
  if (path == home) {
    return "~";
  }
  // The separator test keeps siblings apart: with the home /home/ann, /home/anna/x shares the
  // prefix but has 'a' at index 9 and stays as it is, while /home/ann/x becomes ~/x.
  if (path.size() > home.size() && path.substr(0, home.size()) == home &&
      path[home.size()] == kPathSeparator) {
    std::string rest(path.substr(home.size() + 1));
    for (char& c : rest) {
      if (c == '\\') {
        c = '/';
      }
    }
    return "~/" + rest;
  }
  return std::string(path);
}

}  // namespace kestrova::ui
