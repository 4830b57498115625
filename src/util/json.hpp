// JSON in the program's one output convention, and parsing into generic values.
//
// Output: compact unless an indent is given (two spaces where a file or report is
// meant for people); records are written field by field in their declared order; maps
// (generic objects) with sorted keys; "<", ">", "&", U+2028 and U+2029 inside strings
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 replaced by
// \ufffd; doubles in the shortest form that reads back to the same value, without an
// exponent from 1e-6 up to 1e21.
//
// Input: nlohmann::json values; parse errors come back as Error values. Parsing takes
// everything JSON's grammar allows, also what the underlying parser would refuse: an
// escaped surrogate without its partner (what a JavaScript string cut in the middle of
// an emoji serialises to) and invalid UTF-8 inside a string are read as U+FFFD, and a
// number beyond the range of a double as the largest double of its sign. Nesting is
// bounded: a text nested deeper than the limit is refused.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"

namespace kestrova {

using Json = nlohmann::json;

class JsonWriter {
 public:
  // indent: spaces per level; 0 writes compact JSON.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int v) { return integer(v); }
  JsonWriter& value(long v) { return integer(v); }
  JsonWriter& value(long long v) { return integer(v); }
  JsonWriter& value(unsigned long v);
  JsonWriter& value(double v);
  JsonWriter& value(const std::vector<std::string>& list);
  // A generic value; objects are written with sorted keys.
  JsonWriter& value(const Json& json);
  JsonWriter& null();
  // Already-encoded JSON text, inserted as one value.
  JsonWriter& raw(std::string_view json);

  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    // A state is written as its name (to_string), never as its number.
    static_assert(!std::is_enum_v<T>, "write an enum's text");
    key(name);
    return value(v);
  }
  // The field, or nothing when the text is empty (records whose empty fields are left
  // out of their JSON).
  JsonWriter& field_unless_empty(std::string_view name, std::string_view text) {
    return text.empty() ? *this : field(name, text);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& integer(long long v);
  void before_value();
  void newline(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends the JSON string literal (quotes included) for the text.
void append_json_string(std::string& out, std::string_view text);
// The JSON number text for a double (finite values only).
std::string format_json_number(double v);

// The member of an object for `key` as records are decoded: an exact match first,
// else one that differs only in letter case; null when there is none.
const Json* find_member(const Json& object, std::string_view key);
Json* find_member(Json& object, std::string_view key);

// "json: cannot unmarshal string into field ok of type bool": a member of the wrong
// kind for the record it is read into.
Error json_field_error(const Json& value, std::string_view field, std::string_view type);
// "json: cannot unmarshal array into a health record": a document of the wrong kind.
Error json_record_error(const Json& value, std::string_view record);

// Reads the members of a JSON object into a record's fields as records are decoded:
// keys matched exactly, then in any letter case; unknown keys ignored; an absent or
// null member leaves the field as it was; a member of another kind is an error
// (json_field_error). Reads stop at the first error; `error()` then says which.
class RecordReader {
 public:
  explicit RecordReader(const Json& object) : object_(object) {}
  RecordReader& read(std::string_view key, std::string& out);
  RecordReader& read(std::string_view key, bool& out);
  // Whole numbers an int64 holds (3, 3.0, 3e0); fractions and numbers out of range
  // are errors, never wrapped.
  RecordReader& read(std::string_view key, std::int64_t& out);
  // A nested object (null when absent or null) or an array of strings.
  RecordReader& object(std::string_view key, const Json*& out, std::string_view type);
  RecordReader& strings(std::string_view key, std::vector<std::string>& out);
  // The first error of the reads so far.
  Result<void> error() const { return failed_ ? Result<void>(fail(*failed_)) : Result<void>(); }

 private:
  const Json* member(std::string_view key) const;
  const Json& object_;
  std::optional<Error> failed_;
};

inline constexpr int kMaxJsonDepth = 128;

// Parses JSON text; the error carries the parser's message.
Result<Json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// The text with what the parser would refuse although the grammar allows it rewritten
// (see above), or nullopt when nothing needed rewriting; fails only for nesting deeper
// than `max_depth`.
Result<std::optional<std::string>> repair_json_text(std::string_view text, int max_depth);

// The string literal (quotes and escapes as written) that a top-level member of a JSON
// object's text has as its value, when it is a string of well-formed UTF-8 bytes; for
// echoing a value exactly as it came, lone surrogate escapes included, where parsing
// would have replaced them. Nothing when the text is no object, the member is absent
// or is not such a string. The key is matched exactly.
std::optional<std::string_view> raw_member_string(std::string_view object_text,
                                                  std::string_view key);

}  // namespace kestrova
