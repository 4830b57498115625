// Lexical path handling with the platform's separator: cleaning, joining and the
// pieces of a path. Nothing here touches the file system except `absolute_path`,
// which reads the current folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline bool is_path_separator(char c) {
  return c == '\\' || c == '/';
}
#else
inline constexpr char kPathSeparator = '/';
inline bool is_path_separator(char c) {
  return c == '/';
}
#endif

// The shortest equivalent path: repeated separators collapse, "." elements vanish,
// ".." removes the element before it, and an empty result is ".".
std::string clean_path(std::string_view path);
// Joins the non-empty elements with the separator and cleans the result.
std::string join_path(std::initializer_list<std::string_view> elements);
bool is_absolute_path(std::string_view path);
// The last element ("." for an empty path, the separator for the root).
std::string base_name(std::string_view path);
// Everything but the last element, cleaned.
std::string dir_name(std::string_view path);
// The path made absolute against the current folder, cleaned.
Result<std::string> absolute_path(std::string_view path);

}  // namespace kestrova
