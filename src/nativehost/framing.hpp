// Native messaging frames: a 4-byte little-endian length, then that many bytes of JSON
// text, in both directions, with no separator. `Message` is what the browser sends,
// `Response` what the host answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova::nativehost {

// Byte streams the frames travel on.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to `size` bytes; 0 means the end of the stream.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

// A file descriptor as a stream (not closed by the stream).
class FdInput : public InputStream {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

class FdOutput : public OutputStream {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd_;
};

struct Message {
  std::string ID;
  std::string Type;
  std::string Payload;  // raw JSON text; empty when absent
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
};

// Reads one frame. A stream that ends before the first byte of the length gives an
// error of kind end_of_stream, one that ends inside the length or the text
// unexpected_end_of_stream; a length above the limit (0 means 32768) gives
// "native message frame is too large: N bytes" and leaves the text unread.
Result<Message> ReadMessage(InputStream& in, std::uint32_t maxFrameBytes);

// Encodes the response (compact; <, >, & and U+2028/U+2029 escaped) and writes the
// length, then the text.
Result<void> WriteMessage(OutputStream& out, const Response& response);

// The JSON text of a response (no length prefix).
std::string EncodeResponse(const Response& response);

}  // namespace kestrova::nativehost
