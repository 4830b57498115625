// Text helpers shared by every unit: Unicode white-space trimming, quoting for
// messages, UTF-8 walking, terminal display width and printf-style formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// printf-style formatting into a std::string.
#ifdef _WIN32
// MinGW's printf family is the C99 one (__USE_MINGW_ANSI_STDIO), checked as such.
[[gnu::format(gnu_printf, 1, 2)]] std::string strformat(const char* format, ...);
#else
[[gnu::format(printf, 1, 2)]] std::string strformat(const char* format, ...);
#endif

// Whether the code point is white space as Unicode defines it (the set that
// trimming removes): tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);
// The lines, each trimmed, the blank ones left out, joined with "\n".
std::string join_nonblank_lines(const std::vector<std::string_view>& lines);

// Decodes the code point at text[pos]; sets `width` to the bytes it takes. Invalid
// UTF-8 yields U+FFFD with a width of 1.
char32_t decode_utf8(std::string_view text, size_t pos, size_t& width);
void append_utf8(std::string& out, char32_t c);
// Number of code points (invalid bytes count one each).
size_t count_code_points(std::string_view text);

// At most `max_bytes` bytes of the text, cut at a character boundary, with "…" after
// it when it was cut: what messages quote of outside text.
std::string excerpt(std::string_view text, std::size_t max_bytes);

// The text in double quotes with Go-style escapes (\", \\, \n, \t, \x.., \u....):
// what messages print for "%q".
std::string quote(std::string_view text);

// Terminal display width in cells: escape sequences count zero, East Asian wide
// characters two, combining marks zero, other printable characters one.
size_t display_width(std::string_view text);

// Pads on the right with spaces to `width` code points (as printf's "%-Ns" does for
// Go strings, which counts characters rather than bytes). Longer text is not cut.
std::string pad_right(std::string_view text, size_t width);

std::string ascii_lower(std::string_view text);
// Bytes as lower-case hexadecimal digits, two per byte.
std::string hex_lower(const unsigned char* bytes, std::size_t size);
std::string ascii_upper(std::string_view text);

// A size for people, in powers of 1024: "512 B", "291 KB" (whole KiB), "364 MB" (MiB
// rounded), "1.1 GB".
std::string format_bytes(std::int64_t n);

// Splits at every occurrence of the separator (an empty text gives one empty piece).
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
// The pieces with `separator` between them.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator);

}  // namespace kestrova
