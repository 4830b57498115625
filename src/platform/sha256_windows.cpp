// SHA-256 on Windows through the system's CNG (bcrypt), in place of OpenSSL's. Every
// call is checked: the first failure is kept and reported by hex_digest, so a broken
// provider shows as an error instead of a digest of zeros.
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>

#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kestrova {
namespace {

constexpr unsigned kDigestSize = 32;

Error cng_error(const char* call, NTSTATUS status) {
  char text[96];
  std::snprintf(text, sizeof text, "SHA-256: %s failed with status 0x%08lx", call,
                static_cast<unsigned long>(status));
  return Error(text);
}

struct Algorithm {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
};

// One algorithm handle for the process (opening it is the expensive part); never closed.
const Algorithm& algorithm() {
  static const Algorithm opened = [] {
    Algorithm a;
    a.status = BCryptOpenAlgorithmProvider(&a.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return a;
  }();
  return opened;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The first failing call and its status; 0 while every call succeeded.
  const char* failed_call = nullptr;
  NTSTATUS failed_status = 0;

  bool check(const char* call, NTSTATUS status) {
    if (!BCRYPT_SUCCESS(status) && failed_call == nullptr) {
      failed_call = call;
      failed_status = status;
    }
    return failed_call == nullptr;
  }
  ~State() {
    if (hash != nullptr) {
      BCryptDestroyHash(hash);
    }
  }
};

Result<std::string> sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.hex_digest();
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const Algorithm& a = algorithm();
  if (state_->check("BCryptOpenAlgorithmProvider", a.status)) {
    state_->check("BCryptCreateHash",
                  BCryptCreateHash(a.handle, &state_->hash, nullptr, 0, nullptr, 0, 0));
  }
}

Sha256::~Sha256() = default;

// Feeds data in pieces that fit the API's 32-bit lengths.
void Sha256::update(std::string_view data) {
  while (!data.empty() && state_->failed_call == nullptr) {
    ULONG piece = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    state_->check(
        "BCryptHashData",
        BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                       piece, 0));
    data.remove_prefix(piece);
  }
}

Result<std::string> Sha256::hex_digest() {
  unsigned char digest[kDigestSize] = {};
  if (state_->failed_call == nullptr) {
    state_->check("BCryptFinishHash", BCryptFinishHash(state_->hash, digest, kDigestSize, 0));
  }
  if (state_->failed_call != nullptr) {
    return fail(cng_error(state_->failed_call, state_->failed_status));
  }
  return hex_lower(digest, kDigestSize);
}

}  // namespace kestrova
