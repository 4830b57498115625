/*
 * Turns a byte stream into messages, and responses into bytes, one frame at a time. ReadMessage
 * takes the length, then the text, and passes it to decode_message; a text that fails there still
 * comes back as a message marked invalid, while a failing stream or an excessive length comes back
 * as an error. WriteMessage goes the other way through encode_response. Nothing here locks, so
 * threads sharing a stream must take turns.
 */
#include "nativehost/framing.hpp"

#include <algorithm>

#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrova::nativehost {
namespace {

// Reads exactly `size` bytes; reports how many arrived before the stream ended.
Result<std::size_t> read_full(InputStream& in, char* buffer, std::size_t size) {
  std::size_t got = 0;
  // A Read may return fewer bytes than asked, so this goes on until the buffer is full or a read
  // gives 0. A short count is no error here; the caller judges it.
  while (got < size) {
    auto n = in.Read(buffer + got, size - got);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    got += *n;
  }
  return got;
}

kestrova::Error end_of_stream() {
  return kestrova::Error("EOF", ErrorKind::end_of_stream);
}
kestrova::Error unexpected_end() {
  return kestrova::Error("unexpected EOF", ErrorKind::unexpected_end_of_stream);
}

}  // namespace

Result<Message> ReadMessage(InputStream& in, std::uint32_t max_frame_bytes) {
  unsigned char prefix[4];
  auto got = read_full(in, reinterpret_cast<char*>(prefix), 4);
  if (!got) {
    return fail(got.error());
  }
  if (*got == 0) {
    return fail(end_of_stream());
  }
  if (*got < 4) {
    return fail(unexpected_end());
  }
  // Low byte first: 2C 01 00 00 is 0x2C + 0x01 * 256 = 300. Each byte is widened to unsigned
  // before its shift, since 0x80 or more shifted by 24 as an int would reach the sign bit.
  std::uint32_t length =
      static_cast<std::uint32_t>(prefix[0]) | (static_cast<std::uint32_t>(prefix[1]) << 8) |
      (static_cast<std::uint32_t>(prefix[2]) << 16) | (static_cast<std::uint32_t>(prefix[3]) << 24);
  const std::uint32_t limit = max_frame_bytes == 0 ? 32768 : max_frame_bytes;
  // Checked before the text is allocated, so a length prefix cannot claim more memory than the
  // limit.
  if (length > limit) {
    return fail("native message frame is too large: " + std::to_string(length) + " bytes");
  }
  std::string text(length, '\0');
  if (length > 0) {
    auto body = read_full(in, text.data(), length);
    if (!body) {
      return fail(body.error());
    }
    if (*body == 0) {
      return fail(end_of_stream());
    }
    if (*body < length) {
      return fail(unexpected_end());
    }
  }
  auto decoded = decode_message(text);
  if (decoded) {
    return decoded;
  }
  // What can be read of the id and type, for the answer: the top level only, however
  // deep the rest is nested.
  Message invalid;
  invalid.invalid = decoded.error();
  // With exceptions off, text that is not JSON gives a discarded value, which is no object: ID and
  // Type then stay empty.
  Json top = Json::parse(
      text, [](int depth, Json::parse_event_t, Json&) { return depth <= 1; },
      /*allow_exceptions=*/false);
  if (top.is_object()) {
    // Each is taken on its own: {"id": 7, "type": "health"} leaves ID empty but keeps Type.
    for (auto [key, target] : {std::pair<std::string_view, std::string*>{"id", &invalid.ID},
                               std::pair<std::string_view, std::string*>{"type", &invalid.Type}}) {
      if (const Json* value = find_member(top, key); value != nullptr && value->is_string()) {
        *target = value->get<std::string>();
      }
    }
  }
  // Returned as a success because the whole frame has been consumed: the next read starts at a
  // length.
  return invalid;
}

MessageKind message_kind_of(std::string_view type) {
  static constexpr std::pair<std::string_view, MessageKind> kTypes[] = {
      {"translate", MessageKind::translate},
      {"cancel", MessageKind::cancel},
      {"health", MessageKind::health},
      {"list_models", MessageKind::list_models},
      {"select_model", MessageKind::select_model},
      {"download_model", MessageKind::download_model},
      {"remove_model", MessageKind::remove_model},
      {"prune_legacy_models", MessageKind::prune_legacy_models},
      // The names of the first extension's messages.
      {"TRANSLATE_SUBTITLE", MessageKind::translate},
      {"CHECK_LOCAL_TRANSLATOR", MessageKind::health},
  };
  for (const auto& [name, kind] : kTypes) {
    if (name == type) {
      return kind;
    }
  }
  return MessageKind::unknown;
}

Result<Message> decode_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    return fail(parsed.error());
  }
  if (!parsed->is_object()) {
    return fail(json_record_error(*parsed, "a native message"));
  }
  Message message;
  if (auto read = RecordReader(*parsed).read("id", message.ID).read("type", message.Type).error();
      !read) {
    return fail(read.error());
  }
  message.Kind = message_kind_of(message.Type);
  if (Json* payload = find_member(*parsed, "payload")) {
    message.Payload = std::move(*payload);
  }
  // U+FFFD in the id may stand for what the sender wrote otherwise (a lone surrogate):
  // the answer then echoes the id as written.
  if (message.ID.find("\xEF\xBF\xBD") != std::string::npos) {
    if (auto raw = raw_member_string(text, "id");
        raw && raw->find("\xEF\xBF\xBD") == std::string_view::npos) {
      message.raw_id = std::string(*raw);
    }
  }
  return message;
}

std::string encode_response(const Response& response) {
  JsonWriter out;
  out.begin_object();
  // raw_id is already a JSON literal, so it goes in as it is; written as a field it would be
  // quoted and escaped again.
  if (!response.raw_id.empty()) {
    out.key("id").raw(response.raw_id);
  } else if (!response.ID.empty()) {
    out.field("id", response.ID);
  }
  out.field("type", response.Type).field("ok", response.OK);
  if (response.Payload) {
    out.key("payload").raw(*response.Payload);
  }
  if (response.Error) {
    out.key("error")
        .begin_object()
        .field("code", response.Error->Code)
        .field("message", response.Error->Message)
        .end_object();
  }
  out.end_object();
  return out.take();
}

Result<void> WriteMessage(OutputStream& out, const Response& response) {
  std::string text = encode_response(response);
  // The limit counts the text without its 4-byte prefix; exactly kMaxResponseBytes still goes out.
  if (text.size() > kMaxResponseBytes) {
    // The browser closes the port on a larger message, failing every request waiting:
    // this one is answered with an error instead.
    Response refusal{response.ID,
                     response.Type,
                     false,
                     std::nullopt,
                     nativehost::Error{"response_too_large",
                                       strformat("the answer is %zu bytes; the browser takes "
                                                 "at most %zu",
                                                 text.size(), kMaxResponseBytes)},
                     response.raw_id};
    text = encode_response(refusal);
  }
  auto length = static_cast<std::uint32_t>(text.size());
  char prefix[4] = {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                    static_cast<char>((length >> 16) & 0xFF),
                    static_cast<char>((length >> 24) & 0xFF)};
  std::string frame;
  frame.reserve(4 + text.size());
  frame.append(prefix, 4).append(text);
  return out.write(frame);
}

Result<std::size_t> BufferedInput::Read(char* buffer, std::size_t size) {
  if (begin_ == end_) {
    // Reached only when the buffer is empty, so reading straight from the source cannot overtake
    // bytes still held.
    if (size >= buffer_.size()) {
      return source_.Read(buffer, size);  // a large read gains nothing from the buffer
    }
    auto got = source_.Read(buffer_.data(), buffer_.size());
    if (!got) {
      return got;
    }
    begin_ = 0;
    end_ = *got;
  }
  // Gives at most what is held, without refilling. For a 300-byte text that arrived whole, the
  // 4-byte length read fetches 304 bytes and leaves [4, 304), which serves the text. At the end of
  // the source the range is empty and this returns 0.
  std::size_t n = std::min(size, end_ - begin_);
  std::copy_n(buffer_.data() + begin_, n, buffer);
  begin_ += n;
  return n;
}

}  // namespace kestrova::nativehost
