// Helpers of the Windows platform files: UTF-8 and UTF-16 conversion, owned handles,
// command lines, and Windows error codes turned into the same error texts the Linux
// build gives ("open PATH: no such file or directory"). Included only by *_windows.cpp
// (and the Windows test helpers).
#pragma once

#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace kestrova::platform {

inline std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

inline std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

// A handle closed at the end of its scope (a null or invalid one is left alone).
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) {
      CloseHandle(value);
    }
    value = nullptr;
  }
  HANDLE release() { return std::exchange(value, nullptr); }
};

// One argument quoted the way the C runtime's command-line parser reads it back.
inline void append_command_line_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) {
    line += L' ';
  }
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The errno value of the common Windows error codes, 0 for the others.
inline int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return 0;
  }
}

// The system's text for a Windows error code, lower-cased at the start, without the
// closing full stop and line break.
inline std::string windows_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n == 0 ? std::string() : narrow(std::wstring_view(buffer, n));
  LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) {
    return "windows error " + std::to_string(code);
  }
  if (text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// "OPERATION PATH: reason" for a Windows error code; a missing file has kind not_found.
inline Error windows_error(DWORD code, std::string_view prefix) {
  if (int e = errno_of(code); e != 0) {
    return Error::from_errno(e, prefix);
  }
  return Error(std::string(prefix) + ": " + windows_error_text(code));
}

inline Error os_error(std::string_view operation, std::string_view path, DWORD code) {
  std::string prefix(operation);
  prefix += ' ';
  prefix += path;
  return windows_error(code, prefix);
}

}  // namespace kestrova::platform
