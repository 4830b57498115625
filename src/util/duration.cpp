#include "util/duration.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace kestrova {
namespace {

// Writes the fraction v / 10^prec before position w (omitting trailing zeros and the
// point when the fraction is zero); returns the new start and v / 10^prec.
std::pair<size_t, std::uint64_t> format_fraction(char* buf, size_t w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return {w, v};
}

size_t format_integer(char* buf, size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

std::uint64_t unit_value(std::string_view unit) {
  if (unit == "ns") {
    return kNanosecond;
  }
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
    return kMicrosecond;
  }
  if (unit == "ms") {
    return kMillisecond;
  }
  if (unit == "s") {
    return kSecond;
  }
  if (unit == "m") {
    return kMinute;
  }
  if (unit == "h") {
    return kHour;
  }
  return 0;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  std::int64_t count = d.count();
  bool negative = count < 0;
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // the micro sign, U+00B5, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = format_fraction(buf, w, u, prec);
    w = format_integer(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = format_fraction(buf, w, u, 9);
    w = format_integer(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = format_integer(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = format_integer(buf, w, u);
      }
    }
  }
  if (negative) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

// One function on purpose: a single pass over the text, with the overflow checks beside
// each step.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return fail("time: invalid duration " + quote(original)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (text.empty()) {
    return invalid();
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!text.empty()) {
    if (!(text[0] == '.' || is_digit(text[0]))) {
      return invalid();
    }
    std::uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (whole > (kLimit - 1) / 10) {
        return invalid();
      }
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kLimit) {
        return invalid();
      }
    }
    bool has_whole = i > 0;
    text.remove_prefix(i);
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < text.size() && is_digit(text[j]); ++j) {
        if (overflow) {
          continue;
        }
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = j > 0;
      text.remove_prefix(j);
    }
    if (!has_whole && !has_fraction) {
      return invalid();
    }
    size_t k = 0;
    while (k < text.size() && text[k] != '.' && !is_digit(text[k])) {
      ++k;
    }
    if (k == 0) {
      return fail("time: missing unit in duration " + quote(original));
    }
    std::string_view unit_text = text.substr(0, k);
    text.remove_prefix(k);
    std::uint64_t unit = unit_value(unit_text);
    if (unit == 0) {
      return fail("time: unknown unit " + quote(unit_text) + " in duration " + quote(original));
    }
    if (whole > kLimit / unit) {
      return invalid();
    }
    whole *= unit;
    if (fraction > 0) {
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) {
        return invalid();
      }
    }
    total += whole;
    if (total > kLimit) {
      return invalid();
    }
  }
  if (negative) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  }
  if (total > kLimit - 1) {
    return invalid();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace kestrova
