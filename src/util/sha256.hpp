// SHA-256 digests as 64 lowercase hexadecimal digits (OpenSSL on Linux; the system's
// CNG on Windows, in platform/sha256_windows.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestrova {

// Fails only where the system provides the hashing and that fails (Windows' CNG); a
// digest is never made up.
Result<std::string> sha256_hex(std::string_view data);

// Incremental digest for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Result<std::string> hex_digest();  // ends the digest

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova
