#include "scripted_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <stdexcept>

#include "util/text.hpp"

namespace kestrova::testing {
namespace {

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
using socklen_t = int;
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;
SOCKET raw(std::intptr_t fd) {
  return static_cast<SOCKET>(fd);
}
std::intptr_t open_socket() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  SOCKET s = started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}
void close_socket(std::intptr_t fd) {
  ::closesocket(raw(fd));
}
int receive(std::intptr_t fd, char* buffer, std::size_t size) {
  return ::recv(raw(fd), buffer, static_cast<int>(size), 0);
}
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
int raw(std::intptr_t fd) {
  return static_cast<int>(fd);
}
std::intptr_t open_socket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
void close_socket(std::intptr_t fd) {
  ::close(raw(fd));
}
ssize_t receive(std::intptr_t fd, char* buffer, std::size_t size) {
  return ::read(raw(fd), buffer, size);
}
#endif

}  // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_fd_ = open_socket();
#ifndef _WIN32
  int one = 1;
  setsockopt(raw(listen_fd_), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ == -1 ||
      ::bind(raw(listen_fd_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(raw(listen_fd_), 64) != 0 ||
      ::getsockname(raw(listen_fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0
#ifndef _WIN32
      || ::pipe2(wake_, O_CLOEXEC) != 0
#endif
  ) {
    throw std::runtime_error("scripted server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_.set();
#ifdef _WIN32
  // Closing the listener ends the accept that waits on it.
  close_socket(listen_fd_);
#else
  [[maybe_unused]] ssize_t w = ::write(wake_[1], "x", 1);
#endif
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (Socket fd : open_fds_) {
      ::shutdown(raw(fd), kShutBoth);
    }
  }
  for (std::thread& worker : workers_) {
    worker.join();
  }
#ifndef _WIN32
  close_socket(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
#endif
}

std::vector<ScriptedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void ScriptedServer::accept_loop() {
  while (true) {
#ifdef _WIN32
    SOCKET accepted = ::accept(raw(listen_fd_), nullptr, nullptr);
    if (stopping_.is_set()) {
      if (accepted != INVALID_SOCKET) {
        ::closesocket(accepted);
      }
      return;
    }
    if (accepted == INVALID_SOCKET) {
      continue;
    }
    Socket fd = static_cast<Socket>(accepted);
#else
    pollfd fds[2] = {{raw(listen_fd_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents != 0) {
      return;
    }
    Socket fd = ::accept4(raw(listen_fd_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
#endif
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve_connection(fd);
      std::lock_guard done(mu_);
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      close_socket(fd);
    });
  }
}

void ScriptedServer::serve_connection(Socket fd) {
  std::string buffer;
  auto read_more = [&]() {
    char chunk[8192];
    auto n = receive(fd, chunk, sizeof chunk);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (!stopping_.is_set()) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        return;
      }
    }
    ScriptedRequest request;
    std::string head = buffer.substr(0, head_end);
    std::vector<std::string_view> lines = split(head, "\r\n");
    std::vector<std::string_view> first = split(lines[0], " ");
    request.method = std::string(first[0]);
    request.path = first.size() > 1 ? std::string(first[1]) : "";
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon != std::string_view::npos) {
        request.headers[ascii_lower(lines[i].substr(0, colon))] =
            std::string(trim_space(lines[i].substr(colon + 1)));
      }
    }
    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = std::stoul(it->second);
    }
    buffer.erase(0, head_end + 4);
    while (buffer.size() < length) {
      if (!read_more()) {
        return;
      }
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    arrived_.notify_all();
    ScriptedResponse response = script_(request);
    if (response.hang) {
      stopping_.wait();
      return;
    }
    if (response.close) {
      ::shutdown(raw(fd), kShutBoth);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
    if (response.close_delimited) {
      out += "Connection: close\r\n";
    } else {
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
      out += name + ": " + value + "\r\n";
    }
    size_t head_size = out.size() + 2;
    out += "\r\n" + response.body;
    if (response.cut_after) {
      out.resize(std::min(out.size(), head_size + *response.cut_after));
    } else if (response.stall_after) {
      out.resize(std::min(out.size(), head_size + *response.stall_after));
    }
    size_t sent = 0;
    size_t piece = out.size();
    if (response.drip_bytes > 0) {
      piece = head_size + response.drip_bytes;  // the head goes out with the first piece
    }
    while (sent < out.size()) {
      if (sent > 0 && response.drip_bytes > 0) {
        if (stopping_.wait_for(response.drip_interval)) {
          return;
        }
        piece = response.drip_bytes;
      }
      size_t end = std::min(out.size(), sent + piece);
      while (sent < end) {
        auto n = ::send(raw(fd), out.data() + sent, static_cast<int>(end - sent), kNoSignal);
        if (n <= 0) {
          return;
        }
        sent += static_cast<size_t>(n);
      }
    }
    if (response.cut_after || response.close_delimited) {
      ::shutdown(raw(fd), kShutBoth);
      return;
    }
    if (response.stall_after) {
      stopping_.wait();
      return;
    }
  }
}

}  // namespace kestrova::testing
