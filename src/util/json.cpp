#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/text.hpp"

namespace kestrova {

void append_json_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Bytes that stand for themselves are copied in runs; the rest one at a time.
  auto plain = [](unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) {
      ++run;
    }
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t width;
    char32_t c = decode_utf8(text, i, width);
    if (c == 0xFFFD && width == 1) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

std::string format_json_number(double v) {
  char buf[64];
  double magnitude = std::fabs(v);
  bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto result = std::to_chars(buf, buf + sizeof buf, v,
                              plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, result.ptr);
  if (!plain) {
    // "1e-07" reads as "1e-7", as JavaScript and Go write it.
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

void JsonWriter::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    return;
  }
  Level& level = stack_.back();
  if (level.count > 0) {
    out_ += ',';
  }
  if (indent_ > 0) {
    newline(stack_.size());
  }
  ++level.count;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  size_t count = stack_.back().count;
  stack_.pop_back();
  if (indent_ > 0 && count > 0) {
    newline(stack_.size());
  }
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  size_t count = stack_.back().count;
  stack_.pop_back();
  if (indent_ > 0 && count > 0) {
    newline(stack_.size());
  }
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::integer(long long v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(unsigned long v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  before_value();
  out_ += format_json_number(v);
  return *this;
}

JsonWriter& JsonWriter::value(const std::vector<std::string>& list) {
  begin_array();
  for (const std::string& item : list) {
    value(item);
  }
  return end_array();
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::value(const Json& json) {
  switch (json.type()) {
    case Json::value_t::object:
      begin_object();
      // nlohmann's objects keep their keys sorted.
      for (const auto& [name, item] : json.items()) {
        key(name);
        value(item);
      }
      return end_object();
    case Json::value_t::array:
      begin_array();
      for (const Json& item : json) {
        value(item);
      }
      return end_array();
    case Json::value_t::string:
      return value(std::string_view(json.get_ref<const std::string&>()));
    case Json::value_t::boolean:
      return value(json.get<bool>());
    case Json::value_t::number_integer:
      return integer(json.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return value(static_cast<unsigned long>(json.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return value(json.get<double>());
    default:
      return null();
  }
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  if (auto exact = object.find(key); exact != object.end()) {
    return &*exact;
  }
  const std::string wanted = ascii_lower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ascii_lower(it.key()) == wanted) {
      return &*it;
    }
  }
  return nullptr;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape starting at text[pos], or -1.
int escaped_unit(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (size_t k = pos + 2; k < pos + 6; ++k) {
    if (!is_hex(text[k])) {
      return -1;
    }
    char c = text[k];
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// The length of the well-formed UTF-8 sequence at text[pos] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(std::string_view text, size_t pos) {
  auto at = [&](size_t k) -> unsigned {
    return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : 0;
  };
  auto tail = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  unsigned b = at(0);
  if (b >= 0xC2 && b <= 0xDF) {
    return tail(at(1)) ? 2 : 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(at(2)) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(at(2)) && tail(at(3)) ? 4 : 0;
  }
  return 0;
}

// The end of the string literal that starts at text[pos] (after its closing quote), or
// npos when it does not end; `well_formed` says whether its raw bytes are UTF-8.
size_t string_end(std::string_view text, size_t pos, bool& well_formed) {
  well_formed = true;
  size_t i = pos + 1;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '"') {
      return i + 1;
    }
    if (b == '\\') {
      i += 2;
    } else if (b < 0x80) {
      ++i;
    } else if (size_t length = utf8_sequence(text, i); length > 0) {
      i += length;
    } else {
      well_formed = false;
      ++i;
    }
  }
  return std::string_view::npos;
}

size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return i;
}

// The end of the value that starts at text[pos], or npos.
size_t value_end(std::string_view text, size_t pos) {
  bool ignored = true;
  if (pos >= text.size()) {
    return std::string_view::npos;
  }
  if (text[pos] == '"') {
    return string_end(text, pos, ignored);
  }
  if (text[pos] != '{' && text[pos] != '[') {
    size_t i = pos;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  size_t i = pos;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = string_end(text, i, ignored);
      if (i == std::string_view::npos) {
        return i;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> raw_member_string(std::string_view text, std::string_view key) {
  size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') {
    return std::nullopt;
  }
  ++i;
  while (true) {
    i = skip_space(text, i);
    if (i >= text.size() || text[i] != '"') {
      return std::nullopt;
    }
    bool key_well_formed = true;
    size_t key_end = string_end(text, i, key_well_formed);
    if (key_end == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view name = text.substr(i + 1, key_end - i - 2);
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') {
      return std::nullopt;
    }
    i = skip_space(text, i + 1);
    const size_t start = i;
    bool well_formed = true;
    size_t end =
        i < text.size() && text[i] == '"' ? string_end(text, i, well_formed) : value_end(text, i);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    if (name == key) {
      if (text[start] != '"' || !well_formed) {
        return std::nullopt;
      }
      return text.substr(start, end - start);
    }
    i = skip_space(text, end);
    if (i >= text.size() || text[i] != ',') {
      return std::nullopt;
    }
    ++i;
  }
}

Result<std::optional<std::string>> repair_json_text(std::string_view text, int max_depth) {
  std::string out;
  bool changed = false;
  size_t copied = 0;  // text before this offset is already in `out`
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!changed) {
      out.reserve(text.size() + 16);
      changed = true;
    }
    out.append(text.substr(copied, from - copied));
    out.append(with);
    copied = to;
  };
  int depth = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\\') {
          int unit = escaped_unit(text, i);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            int next = escaped_unit(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
              i += 12;
            } else {
              replace(i, i + 6, "\\ufffd");
              i += 6;
            }
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            replace(i, i + 6, "\\ufffd");
            i += 6;
          } else {
            i += unit >= 0 ? 6 : 2;
          }
        } else if (b < 0x80) {
          ++i;
        } else if (size_t length = utf8_sequence(text, i); length > 0) {
          i += length;
        } else {
          replace(i, i + 1, "\xEF\xBF\xBD");
          ++i;
        }
      }
      ++i;  // the closing quote
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      bool exponent = false;
      while (i < n && ((text[i] >= '0' && text[i] <= '9') || text[i] == '-' || text[i] == '+' ||
                       text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
        exponent = exponent || text[i] == 'e' || text[i] == 'E';
        ++i;
      }
      if (exponent || i - start > 300) {
        std::string token(text.substr(start, i - start));
        double value = std::strtod(token.c_str(), nullptr);
        if (std::isinf(value)) {
          replace(start, i, value < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308");
        }
      }
    } else {
      if (c == '{' || c == '[') {
        if (++depth > max_depth) {
          return fail(strformat("JSON is nested deeper than %d levels", max_depth));
        }
      } else if (c == '}' || c == ']') {
        --depth;
      }
      ++i;
    }
  }
  if (!changed) {
    return std::optional<std::string>();
  }
  out.append(text.substr(copied));
  return std::optional<std::string>(std::move(out));
}

Json* find_member(Json& object, std::string_view key) {
  return const_cast<Json*>(find_member(static_cast<const Json&>(object), key));
}

Result<Json> parse_json(std::string_view text, int max_depth) {
  auto repaired = repair_json_text(text, max_depth);
  if (!repaired) {
    return fail(repaired.error());
  }
  try {
    return *repaired ? Json::parse(**repaired) : Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Error json_field_error(const Json& value, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into field " +
               std::string(field) + " of type " + std::string(type));
}

Error json_record_error(const Json& value, std::string_view record) {
  return Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " +
               std::string(record));
}

const Json* RecordReader::member(std::string_view key) const {
  if (failed_) {
    return nullptr;
  }
  const Json* value = find_member(object_, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

RecordReader& RecordReader::read(std::string_view key, std::string& out) {
  if (const Json* value = member(key)) {
    if (value->is_string()) {
      out = value->get<std::string>();
    } else {
      failed_ = json_field_error(*value, key, "string");
    }
  }
  return *this;
}

RecordReader& RecordReader::read(std::string_view key, bool& out) {
  if (const Json* value = member(key)) {
    if (value->is_boolean()) {
      out = value->get<bool>();
    } else {
      failed_ = json_field_error(*value, key, "bool");
    }
  }
  return *this;
}

RecordReader& RecordReader::read(std::string_view key, std::int64_t& out) {
  const Json* value = member(key);
  if (value == nullptr) {
    return *this;
  }
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(value->get<std::uint64_t>());
      return *this;
    }
  } else if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
    return *this;
  } else if (value->is_number_float()) {
    const double d = value->get<double>();
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63) {
      out = static_cast<std::int64_t>(d);
      return *this;
    }
  }
  failed_ = json_field_error(*value, key, "int64");
  return *this;
}

RecordReader& RecordReader::object(std::string_view key, const Json*& out, std::string_view type) {
  out = nullptr;
  if (const Json* value = member(key)) {
    if (value->is_object()) {
      out = value;
    } else {
      failed_ = json_field_error(*value, key, type);
    }
  }
  return *this;
}

RecordReader& RecordReader::strings(std::string_view key, std::vector<std::string>& out) {
  const Json* value = member(key);
  if (value == nullptr) {
    return *this;
  }
  if (!value->is_array()) {
    failed_ = json_field_error(*value, key, "[]string");
    return *this;
  }
  for (const Json& item : *value) {
    if (!item.is_string()) {
      failed_ = json_field_error(item, key, "string");
      return *this;
    }
    out.push_back(item.get<std::string>());
  }
  return *this;
}

}  // namespace kestrova
