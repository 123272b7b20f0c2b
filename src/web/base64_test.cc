/*
 * Checks base64 against the RFC 4648 vectors in both directions, then checks concatenated padded
 * pieces, an unpadded final piece, and a set of damaged inputs that must each return an error:
 * stray padding, too few characters, other characters, whitespace and the URL-safe alphabet.
 */
#include "web/base64.h"

#include <gtest/gtest.h>

namespace core::web {
namespace {

TEST(Base64Test, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  // Each vector must encode exactly and also decode back to its plain text.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto [decoded, err] = Base64Decode(encoded);
    EXPECT_FALSE(err) << encoded;
    EXPECT_EQ(decoded, plain);
  }
}

TEST(Base64Test, DecodesConcatenatedPaddedPieces) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg==Zg==", "ff"},   {"Zm8=Zm9vYg==", "fofoob"},
      {"Zm9vZg==", "foof"}, {"Zm8", "fo"},  // unpadded last piece
      {"Zm9vZg", "foof"},
  };
  for (const auto& [encoded, plain] : cases) {
    auto [decoded, err] = Base64Decode(encoded);
    EXPECT_FALSE(err) << encoded;
    EXPECT_EQ(decoded, plain) << encoded;
  }
}

TEST(Base64Test, RejectsDamagedText) {
  for (std::string bad :
       {"Z", "Zg=", "Z===", "====", "Zg=a", "Zm9v!", "Zm 9v", "Zm9v\n", "Zg==Z", "-_8="}) {
    EXPECT_TRUE(Base64Decode(bad).err) << bad;
  }
}

}  // namespace
}  // namespace core::web
