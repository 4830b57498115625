#include "util/url.hpp"

#include <charconv>

#include "util/text.hpp"

namespace kestrova {

Result<Url> parse_url(std::string_view text) {
  text = trim_space(text);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return fail("not an http or https address: " + quote(text));
  }
  Url url;
  url.scheme = ascii_lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    return fail("not an http or https address: " + quote(text));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  url.path = authority_end == std::string_view::npos ? "" : std::string(rest.substr(authority_end));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_user_info = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return fail("bad address " + quote(text) + ": unclosed [");
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return fail("bad address " + quote(text));
      }
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return fail("bad address " + quote(text) + ": no host");
  }
  url.host = ascii_lower(host);
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), url.port);
    if (ec != std::errc() || end != port.data() + port.size() || url.port < 1 || url.port > 65535) {
      return fail("bad address " + quote(text) + ": bad port " + quote(port));
    }
  }
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") {
    return true;
  }
  if (!host.starts_with("127.")) {
    return false;
  }
  // Four decimal parts of at most 255.
  int parts = 0;
  for (std::string_view part : split(host, ".")) {
    int value = -1;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    ++parts;
  }
  return parts == 4;
}

Result<Url> require_trusted_url(std::string_view text, std::string_view what) {
  auto url = parse_url(text);
  if (!url) {
    return fail(Error::wrap(std::string(what), url.error()));
  }
  if (url->has_user_info) {
    return fail(std::string(what) +
                " must not carry a user name or password; pass secrets another way");
  }
  if (url->scheme == "http" && !is_loopback_host(url->host)) {
    return fail(std::string(what) + " must use https://, or http:// to this machine (" +
                "127.0.0.1, localhost): " + quote(trim_space(text)));
  }
  return url;
}

std::string url_escape_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto first = parse_url(a);
  auto second = parse_url(b);
  if (!first || !second) {
    return false;
  }
  auto port = [](const Url& url) {
    return url.port != 0 ? url.port : url.scheme == "https" ? 443 : 80;
  };
  return first->scheme == second->scheme && first->host == second->host &&
         port(*first) == port(*second);
}

}  // namespace kestrova
