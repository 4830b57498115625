#include "scripted_server.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <stdexcept>

#include "test_sockets.hpp"
#include "util/text.hpp"

namespace kestrova::testing {

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_fd_ = listen_loopback(port_);
  if (listen_fd_ == kNoSocket
#ifndef _WIN32
      || ::pipe2(wake_, O_CLOEXEC) != 0
#endif
  ) {
    throw std::runtime_error("scripted server cannot listen");
  }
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
      shutdown_both(fd);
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
    // The destructor closes the listener, which ends this accept.
    Socket fd = accept_connection(listen_fd_);
    if (stopping_.is_set()) {
      if (fd != kNoSocket) {
        close_socket(fd);
      }
      return;
    }
#else
    pollfd fds[2] = {{static_cast<int>(listen_fd_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents != 0) {
      return;
    }
    Socket fd = accept_connection(listen_fd_);
#endif
    if (fd == kNoSocket) {
      continue;
    }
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
    long n = receive_bytes(fd, chunk, sizeof chunk);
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
      shutdown_both(fd);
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
        long n = send_bytes(fd, out.data() + sent, end - sent);
        if (n <= 0) {
          return;
        }
        sent += static_cast<size_t>(n);
      }
    }
    if (response.cut_after || response.close_delimited) {
      shutdown_both(fd);
      return;
    }
    if (response.stall_after) {
      stopping_.wait();
      return;
    }
  }
}

}  // namespace kestrova::testing
