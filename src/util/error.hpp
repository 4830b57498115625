// Errors as values.
//
// An Error is an immutable message with a kind and any number of attached causes
// (wrapping gives one cause, joining several). Kind tests (`is`, `find`) look through
// the whole chain of causes, so wrapping an error never hides what it is. Copies are
// cheap: the node is shared.
//
// Fallible operations return Result<T>, a std::expected carrying an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

enum class ErrorKind {
  generic,
  // Already reported to the user; the entry point must not print it again.
  silent,
  // The option parser was asked for help and printed the option list.
  help_requested,
  // An error of the translation path with a stable machine code and HTTP status.
  coded,
  // A cancellation context was cancelled.
  canceled,
  // A cancellation context's deadline passed.
  deadline_exceeded,
  // A stream ended cleanly before the first byte of a unit.
  end_of_stream,
  // A stream ended in the middle of a unit.
  unexpected_end_of_stream,
  // A file or folder does not exist.
  not_found,
  // A file or folder that was to be created exists already.
  already_exists,
  // A child process exited with a non-zero status or was killed (status() holds it).
  process_exit,
};

class Error {
 public:
  // A plain error with a message.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::generic);

  // The error of a translation-path failure: code, message for people, HTTP status.
  static Error coded(std::string code, std::string message, int http_status);
  // "prefix: <cause's message>", with the cause attached.
  static Error wrap(std::string_view prefix, Error cause);
  // An error with its own message and the cause attached (for "%w" placed anywhere).
  static Error with_cause(std::string message, Error cause, ErrorKind kind = ErrorKind::generic);
  // One error per line, every one attached as a cause.
  static Error join(std::vector<Error> errors);
  // Marks an error as already reported; its message and kind tests are the cause's.
  static Error silent(Error cause);
  // A child process that ended unsuccessfully; status is the exit status, or
  // 128 + signal number when a signal ended it.
  static Error process_exit(std::string message, int status);
  // The operating system's error text for errno in lower case ("prefix: no such file
  // or directory"), with kind not_found for ENOENT and already_exists for EEXIST.
  static Error from_errno(int errnum, std::string_view prefix = {});

  const std::string& message() const { return node_->message; }
  ErrorKind kind() const { return node_->kind; }
  const std::vector<Error>& causes() const { return node_->causes; }

  // Code and message of a coded error; empty for other kinds.
  const std::string& code() const { return node_->code; }
  const std::string& coded_message() const { return node_->coded_message; }
  // HTTP status of a coded error, or exit status of a process_exit error.
  int status() const { return node_->status; }

  // Whether this error or any error in its chain of causes has the kind.
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }
  // The first error of the kind in this error and its causes, depth first.
  const Error* find(ErrorKind kind) const;

 private:
  struct Node {
    std::string message;
    ErrorKind kind = ErrorKind::generic;
    std::string code;
    std::string coded_message;
    int status = 0;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Returns the error as an unexpected value for `return fail(...)` in Result functions.
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Errors that the cancellation context produces.
Error canceled_error();
Error deadline_exceeded_error();

}  // namespace kestrova
