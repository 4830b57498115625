// Conversion through the system's code pages. Windows has no detector that reads a
// whole file, so a file that is not Unicode needs its encoding named.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/text_encoding.hpp"
#include "platform/windows_text.hpp"
#include "util/text.hpp"

namespace kestrova::platform {

namespace {

// The code page of an encoding name; 0 when there is none.
UINT code_page(std::string_view name) {
  const std::string upper = ascii_upper(name);
  static const std::pair<std::string_view, UINT> kNames[] = {
      {"WINDOWS-1250", 1250}, {"CP1250", 1250},      {"WINDOWS-1251", 1251}, {"CP1251", 1251},
      {"WINDOWS-1252", 1252}, {"CP1252", 1252},      {"WINDOWS-1253", 1253}, {"CP1253", 1253},
      {"WINDOWS-1254", 1254}, {"CP1254", 1254},      {"WINDOWS-1255", 1255}, {"CP1255", 1255},
      {"WINDOWS-1256", 1256}, {"CP1256", 1256},      {"WINDOWS-1257", 1257}, {"CP1257", 1257},
      {"WINDOWS-1258", 1258}, {"CP1258", 1258},      {"BIG5", 950},          {"CP950", 950},
      {"GB2312", 936},        {"GBK", 936},          {"CP936", 936},         {"GB18030", 54936},
      {"SHIFT_JIS", 932},     {"CP932", 932},        {"EUC-KR", 949},        {"CP949", 949},
      {"ISO-8859-1", 28591},  {"LATIN1", 28591},     {"ISO-8859-2", 28592},  {"ISO-8859-5", 28595},
      {"ISO-8859-7", 28597},  {"ISO-8859-9", 28599}, {"ISO-8859-15", 28605}, {"KOI8-R", 20866},
      {"UTF-8", CP_UTF8},     {"EUC-JP", 20932},     {"ASCII", 20127},
  };
  for (const auto& [known, page] : kNames) {
    if (upper == known) {
      return page;
    }
  }
  return 0;
}

}  // namespace

std::string platformDetectEncoding(std::string_view) {
  return "";
}

Result<std::string> platformConvertToUtf8(std::string_view bytes, const std::string& encoding) {
  const UINT page = code_page(encoding);
  if (page == 0) {
    return fail(strformat("unknown encoding %s", quote(encoding).c_str()));
  }
  if (bytes.empty()) {
    return std::string();
  }
  if (bytes.size() > 0x7FFFFFFF) {
    return fail("the text is too large to convert");
  }
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n <= 0) {
    return fail(strformat("the text is not %s text", encoding.c_str()));
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), n);
  return narrow(wide);
}

}  // namespace kestrova::platform
