#include "util/sha256.hpp"

#include "util/text.hpp"

// The direct SHA-256 functions, not the EVP interface: EVP loads OpenSSL's provider
// machinery on first use, which costs about 2 MB of resident memory in every process
// that hashes anything (the session cache hashes each request). The direct functions
// run the same optimised code; OpenSSL 3 marks them deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace kestrova {

Result<std::string> sha256_hex(std::string_view data) {
  // Not SHA256(): in OpenSSL 3 that one goes through EVP.
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &ctx);
  return hex_lower(digest, SHA256_DIGEST_LENGTH);
}

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  SHA256_Init(&state_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  SHA256_Update(&state_->ctx, data.data(), data.size());
}

Result<std::string> Sha256::hex_digest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &state_->ctx);
  return hex_lower(digest, SHA256_DIGEST_LENGTH);
}

}  // namespace kestrova
