// Web addresses as Kestrova takes them from users and servers: split into their parts,
// and checked to travel safely (https, or plain http that never leaves this machine).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova {

struct Url {
  std::string scheme;  // lower case: "http", "https"
  std::string host;    // lower case; an IPv6 address without its brackets
  int port = 0;        // 0: the scheme's default
  std::string path;    // from the first "/" on (query included); may be empty
  bool has_user_info = false;
};

// Splits an absolute http or https address; anything else is an error that says why.
Result<Url> parse_url(std::string_view text);

// "localhost", an address of 127.0.0.0/8, or ::1.
bool is_loopback_host(std::string_view host);

// An address Kestrova may fetch from or send to: https:// anywhere, or http:// to a
// loopback address; never with a user name or password in it. `what` names the
// address in the error ("backend URL must use https://, or http:// to this machine").
Result<Url> require_trusted_url(std::string_view text, std::string_view what);

// Whether two addresses have the same origin: scheme, host and port (a default port
// written or not). False when either is not an http or https address.
bool same_origin(std::string_view a, std::string_view b);

// A path segment with everything but unreserved characters percent-encoded ("/"
// included).
std::string url_escape_segment(std::string_view segment);

}  // namespace kestrova
