#include "util/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace kestrova {

std::string strformat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (size > 0) {
    out.resize(static_cast<size_t>(size) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(size));
  }
  va_end(args);
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decode_utf8(std::string_view text, size_t pos, size_t& width) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  width = 1;
  if (b0 < 0x80) {
    return b0;
  }
  size_t need;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    c = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    c = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (pos + need >= text.size()) {
    return 0xFFFD;
  }
  for (size_t i = 1; i <= need; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return 0xFFFD;
  }
  width = need + 1;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t width;
    char32_t c = decode_utf8(text, start, width);
    if (!is_unicode_space(c)) {
      break;
    }
    start += width;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    size_t width;
    char32_t c = decode_utf8(text, begin, width);
    if (begin + width != end) {
      // Not a whole code point ending here: an invalid byte, which is not space.
      break;
    }
    if (!is_unicode_space(c)) {
      break;
    }
    end = begin;
  }
  return text.substr(start, end - start);
}

size_t count_code_points(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t width;
    decode_utf8(text, pos, width);
    pos += width;
    ++count;
  }
  return count;
}

namespace {

bool is_printable(char32_t c) {
  if (c == U' ') {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return std::string(text);
  }
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    size_t width;
    char32_t c = decode_utf8(text, pos, width);
    if (c == 0xFFFD && width == 1) {
      auto b = static_cast<unsigned char>(text[pos]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      pos += 1;
      continue;
    }
    pos += width;
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (is_printable(c)) {
      append_utf8(out, c);
      continue;
    }
    switch (c) {
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < U' ' || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c < 0x10000) {
      out += strformat("\\u%04x", static_cast<unsigned>(c));
    } else {
      out += strformat("\\U%08x", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\x1b') {
      // CSI sequences (ESC [ ... final byte) and two-byte escapes draw nothing.
      ++pos;
      if (pos < text.size() && text[pos] == '[') {
        ++pos;
        while (pos < text.size() && !(text[pos] >= '@' && text[pos] <= '~')) {
          ++pos;
        }
        ++pos;
      } else if (pos < text.size()) {
        ++pos;
      }
      continue;
    }
    size_t bytes;
    char32_t c = decode_utf8(text, pos, bytes);
    pos += bytes;
    int cells = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    if (cells > 0) {
      width += static_cast<size_t>(cells);
    }
  }
  return width;
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  size_t count = count_code_points(text);
  if (count < width) {
    out.append(width - count, ' ');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string format_bytes(std::int64_t n) {
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kGiB = 1 << 30;
  if (n >= kGiB) {
    return strformat("%.1f GB", static_cast<double>(n) / static_cast<double>(kGiB));
  }
  if (n >= kMiB) {
    return strformat("%.0f MB", std::round(static_cast<double>(n) / static_cast<double>(kMiB)));
  }
  if (n >= 1024) {
    return strformat("%lld KB", static_cast<long long>(n / 1024));
  }
  return strformat("%lld B", static_cast<long long>(std::max<std::int64_t>(n, 0)));
}

namespace {

template <typename Piece>
std::string join_pieces(const std::vector<Piece>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
  return join_pieces(pieces, separator);
}

}  // namespace kestrova

namespace kestrova {

std::string join_nonblank_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view piece : lines) {
    std::string_view line = trim_space(piece);
    if (line.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += '\n';
    }
    out += line;
  }
  return out;
}

}  // namespace kestrova
