// Raw TCP connections for tests that speak to a server byte by byte, on Winsock or
// POSIX sockets alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova::testing {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// A listening socket on 127.0.0.1 with a port the system picks (stored in `port`).
Socket listen_loopback(int& port);
// Waits for a connection on a listening socket.
Socket accept_connection(Socket listener);
// A connection to 127.0.0.1:port (kNoSocket when it cannot be made).
Socket connect_loopback(int port);
// Sends the bytes (a broken connection is an error, never a signal); returns what was
// sent, or -1.
long send_bytes(Socket s, const char* data, std::size_t size);
// Receives what has arrived: 0 when the peer closed, -1 on an error or, with
// `dont_wait`, when nothing is there yet.
long receive_bytes(Socket s, char* buffer, std::size_t size, bool dont_wait = false);
// Whether something (data or the peer's close) can be read within `milliseconds`.
bool wait_readable(Socket s, int milliseconds);
void shutdown_both(Socket s);
// Ends the sending side only (a half-close): the peer reads the end of input, and the
// answer can still be received.
void shutdown_sending(Socket s);
void close_socket(Socket s);

}  // namespace kestrova::testing
