// Console presentation: five styles, four status glyphs, label/value rows, check
// lines, one error line and home-relative paths. Everything writes to the console
// output (standard output unless redirected for tests) except PrintError, which writes
// to standard error. Colour is decided once per process from standard output.
//
// Layout: rows and check lines start with two spaces; a row's value starts at cell 15
// (a 10-cell label), a check line's label at cell 6. Values and details wider than
// 64 cells move to their own line.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova::ui {

std::string OK(std::string_view text);
std::string Fail(std::string_view text);
std::string Warn(std::string_view text);
std::string Dim(std::string_view text);
std::string Bold(std::string_view text);

void PrintHeader(std::string_view text);
void PrintBlank();
void PrintRow(std::string_view label, std::string_view value);
void PrintCheck(bool passed, std::string_view label, std::string_view detail);
void PrintWarn(std::string_view label, std::string_view detail);
void PrintSkip(std::string_view label, std::string_view detail);
void PrintHint(std::string_view text);
void PrintDetail(std::string_view text);
void PrintError(const Error& error);

// The path with the home folder shown as "~" (display only; never opened).
std::string CompactPath(std::string_view path);

// Whether styles emit colour and bold.
bool colour_enabled();
// For tests: force colour on or off (nullopt returns to the process's own decision),
// and send the printers' output and error lines to other streams.
void override_colour(std::optional<bool> enabled);
void set_output(std::ostream& out);
void set_error_output(std::ostream& err);
std::ostream& output();

}  // namespace kestrova::ui
