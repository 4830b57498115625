#include "util/json.hpp"

#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace kestrova {

void append_json_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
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

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kestrova
