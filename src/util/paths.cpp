#include "util/paths.hpp"

#include <cerrno>
#include <filesystem>
#include <vector>

namespace kestrova {

bool is_absolute_path(std::string_view path) {
#ifdef _WIN32
  return path.size() >= 3 && path[1] == ':' && is_path_separator(path[2]);
#else
  return !path.empty() && path[0] == '/';
#endif
}

std::string clean_path(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  bool rooted = is_path_separator(path[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_path_separator(path[i])) {
      ++i;
    }
    size_t start = i;
    while (i < path.size() && !is_path_separator(path[i])) {
      ++i;
    }
    std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) {
    out += kPathSeparator;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += kPathSeparator;
    }
    out += parts[k];
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string join_path(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += kPathSeparator;
    }
    joined += element;
  }
  if (joined.empty()) {
    return "";
  }
  return clean_path(joined);
}

std::string base_name(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 1 && is_path_separator(path.back())) {
    path.remove_suffix(1);
  }
  if (path.size() == 1 && is_path_separator(path[0])) {
    return std::string(1, kPathSeparator);
  }
  size_t i = path.size();
  while (i > 0 && !is_path_separator(path[i - 1])) {
    --i;
  }
  return std::string(path.substr(i));
}

std::string dir_name(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && !is_path_separator(path[i - 1])) {
    --i;
  }
  return clean_path(path.substr(0, i));
}

Result<std::string> absolute_path(std::string_view path) {
  if (is_absolute_path(path)) {
    return clean_path(path);
  }
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    return fail(Error::from_errno(ec.value(), "getwd"));
  }
  return join_path({cwd.string(), path});
}

}  // namespace kestrova
