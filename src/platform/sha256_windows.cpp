// SHA-256 on Windows through the system's CNG (bcrypt), in place of OpenSSL's.
#include <windows.h>

#include <bcrypt.h>

#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova {
namespace {

constexpr unsigned kDigestSize = 32;

// One algorithm handle for the process (opening it is the expensive part); never closed.
BCRYPT_ALG_HANDLE algorithm() {
  static BCRYPT_ALG_HANDLE const handle = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return opened;
  }();
  return handle;
}

// Feeds data in pieces that fit the API's 32-bit lengths.
void hash_data(BCRYPT_HASH_HANDLE hash, std::string_view data) {
  while (!data.empty()) {
    ULONG piece = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), piece, 0);
    data.remove_prefix(piece);
  }
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) {
      BCryptDestroyHash(hash);
    }
  }
};

std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.hex_digest();
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCryptCreateHash(algorithm(), &state_->hash, nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  hash_data(state_->hash, data);
}

std::string Sha256::hex_digest() {
  unsigned char digest[kDigestSize] = {};
  BCryptFinishHash(state_->hash, digest, kDigestSize, 0);
  return hex_lower(digest, kDigestSize);
}

}  // namespace kestrova
