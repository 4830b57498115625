/*
 * Makes TCP connections over the loopback interface, with one integer handle type standing for
 * both Winsock and POSIX sockets. Listening and connecting both start from open_socket and
 * loopback, and a socket whose setup fails partway is closed before kNoSocket is returned. Whoever
 * receives a socket from here must end it with close_socket, because the two shutdown calls stop
 * traffic but leave the handle open.
 */
#include "test_sockets.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kestrova::testing {
namespace {

#ifdef _WIN32
using socklen_t = int;
// Windows has no SIGPIPE, so send needs no flag there.
constexpr int kNoSignal = 0;
SOCKET raw(Socket s) {
  return static_cast<SOCKET>(s);
}
Socket open_socket() {
  // A static local, so WSAStartup runs once, at the first socket, and its result is kept for later
  // calls.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  SOCKET s = started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}
#else
// Without this flag, sending to a closed peer would raise SIGPIPE and end the test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
int raw(Socket s) {
  return static_cast<int>(s);
}
Socket open_socket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
#endif

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Socket listen_loopback(int& port) {
  Socket s = open_socket();
  if (s == kNoSocket) {
    return kNoSocket;
  }
#ifndef _WIN32
  int one = 1;
  setsockopt(raw(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  // Port 0 lets the system choose; getsockname then overwrites addr with the chosen port.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(raw(s), 64) != 0 ||
      ::getsockname(raw(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close_socket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return s;
}

Socket accept_connection(Socket listener) {
#ifdef _WIN32
  SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
#else
  return ::accept4(raw(listener), nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

Socket connect_loopback(int port) {
  Socket s = open_socket();
  sockaddr_in addr = loopback(port);
  if (s != kNoSocket && ::connect(raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close_socket(s);
    return kNoSocket;
  }
  return s;
}

long send_bytes(Socket s, const char* data, std::size_t size) {
  return static_cast<long>(::send(raw(s), data, static_cast<int>(size), kNoSignal));
}

long receive_bytes(Socket s, char* buffer, std::size_t size, bool dont_wait) {
  // A zero wait avoids making the socket non-blocking. A closed peer counts as readable, so recv
  // still gets to return 0.
  if (dont_wait && !wait_readable(s, 0)) {
    return -1;
  }
  return static_cast<long>(::recv(raw(s), buffer, static_cast<int>(size), 0));
}

bool wait_readable(Socket s, int milliseconds) {
#ifdef _WIN32
  WSAPOLLFD p{raw(s), POLLRDNORM, 0};
  return WSAPoll(&p, 1, milliseconds) > 0;
#else
  pollfd p{raw(s), POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
#endif
}

void shutdown_both(Socket s) {
#ifdef _WIN32
  ::shutdown(raw(s), SD_BOTH);
#else
  ::shutdown(raw(s), SHUT_RDWR);
#endif
}

void shutdown_sending(Socket s) {
#ifdef _WIN32
  ::shutdown(raw(s), SD_SEND);
#else
  ::shutdown(raw(s), SHUT_WR);
#endif
}

void close_socket(Socket s) {
#ifdef _WIN32
  ::closesocket(raw(s));
#else
  ::close(raw(s));
#endif
}

}  // namespace kestrova::testing
