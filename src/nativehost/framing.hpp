// Native messaging frames: a 4-byte little-endian length, then that many bytes of JSON
// text, in both directions, with no separator. `Message` is what the browser sends,
// `Response` what the host answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "runtime/decode.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kestrova::nativehost {

// Byte streams the frames travel on.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to `size` bytes; 0 means the end of the stream.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  // Makes a Read that waits for data (now or later) return the end of the stream, so
  // that the thread reading can be joined. Callable from any thread.
  virtual void interrupt() {}
};

// Reads another stream in large pieces, so that a frame that has arrived whole costs
// one read instead of one for its length and one for its text. Read by one thread.
class BufferedInput : public InputStream {
 public:
  explicit BufferedInput(InputStream& source, std::size_t capacity = 64 * 1024)
      : source_(source), buffer_(capacity, '\0') {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override;
  void interrupt() override { source_.interrupt(); }

 private:
  InputStream& source_;
  std::string buffer_;
  std::size_t begin_ = 0;  // what is buffered is [begin_, end_)
  std::size_t end_ = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> write(std::string_view data) = 0;
};

// Standard input as a stream that can be interrupted.
class StandardInput : public InputStream {
 public:
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    return reader_.Read(buffer, size);
  }
  void interrupt() override { reader_.interrupt(); }

 private:
  platform::InterruptibleStandardInput reader_;
};

// An open file as an output stream.
class FileOutput : public OutputStream {
 public:
  explicit FileOutput(platform::File file) : file_(std::move(file)) {}
  Result<void> write(std::string_view data) override { return file_.write_all(data); }

 private:
  platform::File file_;
};

// The messages the helper knows, told from "type" where a frame is read (older
// extensions' names included); the type's text is kept for the answer, which echoes it.
enum class MessageKind {
  unknown,
  health,
  translate,
  cancel,
  list_models,
  select_model,
  download_model,
  remove_model,
  prune_legacy_models,
};
MessageKind message_kind_of(std::string_view type);

struct Message {
  std::string ID;
  std::string Type;
  MessageKind Kind = MessageKind::unknown;
  std::optional<Json> Payload;  // the parsed payload; absent when the message has none
  // Set when the frame's text is not a message (not JSON, nested too deep, an `id` that
  // is not a string...): it is answered with "invalid_json" and serving goes on. ID and
  // Type then hold what could be read of them.
  std::optional<kestrova::Error> invalid;
  // The id exactly as the frame wrote it (a JSON string literal), when reading it
  // changed it: a lone surrogate that JavaScript can send is read as U+FFFD, and the
  // answer must carry the id the sender knows. Empty otherwise.
  std::string raw_id;
  // A translation admitted by the reader (decoded, bounded, its cache key computed),
  // handed to a handler as it is.
  std::optional<runtime::DecodedRequest> admitted;
};

struct Error {
  std::string Code;
  std::string Message;
};

struct Response {
  std::string ID;  // omitted when empty
  std::string Type;
  bool OK = false;
  std::optional<std::string> Payload;      // raw JSON text; omitted when absent
  std::optional<nativehost::Error> Error;  // omitted when absent
  std::string raw_id;                      // written in place of ID when set (Message::raw_id)
};

// Reads one frame. A stream that ends before the first byte of the length gives an
// error of kind end_of_stream, one that ends inside the length or the text
// unexpected_end_of_stream; a length above the limit (0 means 32768) gives
// "native message frame is too large: N bytes" and leaves the text unread. These end
// serving. A frame whose text does not decode is a message with `Invalid` set.
Result<Message> ReadMessage(InputStream& in, std::uint32_t max_frame_bytes);

// The largest message a browser takes from a native host (Chrome: 1 MB).
inline constexpr std::size_t kMaxResponseBytes = 1024 * 1024;

// Encodes the response (compact; <, >, & and U+2028/U+2029 escaped) and writes the
// length and the text in one write. A response longer than kMaxResponseBytes is
// written as a "response_too_large" error of the same id and type.
Result<void> WriteMessage(OutputStream& out, const Response& response);

// Decodes the JSON text of one frame into a message.
Result<Message> decode_message(std::string_view text);

// The JSON text of a response (no length prefix).
std::string encode_response(const Response& response);

}  // namespace kestrova::nativehost
