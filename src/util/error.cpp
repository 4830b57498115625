#include "util/error.hpp"

#include <cerrno>
#include <cstring>

namespace kestrova {

Error::Error(std::string message, ErrorKind kind) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node_ = std::move(node);
}

Error Error::coded(std::string code, std::string message, int http_status) {
  auto node = std::make_shared<Node>();
  node->message = message.empty() ? code : message;
  node->kind = ErrorKind::coded;
  node->code = std::move(code);
  node->coded_message = std::move(message);
  node->status = http_status;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  return with_cause(std::move(message), std::move(cause));
}

Error Error::with_cause(std::string message, Error cause, ErrorKind kind) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->causes.push_back(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::join(std::vector<Error> errors) {
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) {
      node->message += '\n';
    }
    node->message += errors[i].message();
  }
  node->causes = std::move(errors);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::silent(Error cause) {
  std::string message = cause.message();
  return with_cause(std::move(message), std::move(cause), ErrorKind::silent);
}

Error Error::process_exit(std::string message, int status) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = ErrorKind::process_exit;
  node->status = status;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::from_errno(int errnum, std::string_view prefix) {
  std::string message(prefix);
  if (!message.empty()) {
    message += ": ";
  }
  // Lower case like every other message ("no such file or directory").
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  message += text;
  return Error(std::move(message), errnum == ENOENT   ? ErrorKind::not_found
                                   : errnum == EEXIST ? ErrorKind::already_exists
                                                      : ErrorKind::generic);
}

const Error* Error::find(ErrorKind wanted) const {
  if (node_->kind == wanted) {
    return this;
  }
  for (const Error& cause : node_->causes) {
    if (const Error* found = cause.find(wanted)) {
      return found;
    }
  }
  return nullptr;
}

Error canceled_error() {
  return Error("context canceled", ErrorKind::canceled);
}

Error deadline_exceeded_error() {
  return Error("context deadline exceeded", ErrorKind::deadline_exceeded);
}

}  // namespace kestrova
