// SHA-256 against published known answers, whole and fed in uneven pieces (OpenSSL on
// Linux, the system's CNG on Windows).
#include <gtest/gtest.h>

#include <string>

#include "util/sha256.hpp"

namespace kestrova {
namespace {

struct KnownAnswer {
  std::string input;
  const char* digest;
};

std::vector<KnownAnswer> known_answers() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256, KnownAnswersWholeAndInPieces) {
  for (const KnownAnswer& known : known_answers()) {
    SCOPED_TRACE(known.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(known.input).value(), known.digest);

    // Pieces of 1, 2, 3, ... bytes cross every block boundary differently.
    Sha256 digest;
    std::string_view rest = known.input;
    for (std::size_t piece = 1; !rest.empty(); ++piece) {
      const std::size_t n = std::min(piece, rest.size());
      digest.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(digest.hex_digest().value(), known.digest);
  }
}

}  // namespace
}  // namespace kestrova
