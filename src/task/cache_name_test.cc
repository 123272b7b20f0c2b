/*
 * Checks the base64url encoding, the SHA-256 digests, and the length at which cache names switch
 * from the plain encoding to the shortened form of 190 characters, a dot and a digest.
 */
#include "task/cache_name.h"

#include <gtest/gtest.h>

namespace core::task {
namespace {

TEST(CacheNameTest, Base64URL) {
  // The "\xfb\xff" row encodes to '-' and '_', where base64url differs from standard base64; the
  // others cover each amount of '=' padding.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xfb\xff", "-_8="},
      {"/p/a.png", "L3AvYS5wbmc="},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(Base64URLEncode(in), out) << in;
}

TEST(CacheNameTest, Sha256KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CacheNameTest, LongNamesAreShortenedWithoutCollisions) {
  // 189 bytes encode to 252 characters: the plain scheme.
  std::string p189 = "/" + std::string(188, 'x');
  EXPECT_EQ(CacheFileName(p189), Base64URLEncode(p189));
  EXPECT_EQ(CacheFileName(p189).size(), 252u);

  // 190 bytes would need 256 characters.
  std::string p190 = "/" + std::string(189, 'x');
  std::string n190 = CacheFileName(p190);
  // 190 encoded characters, the '.', and 64 hexadecimal digits give exactly 255.
  EXPECT_EQ(n190.size(), kMaxFileNameBytes);
  EXPECT_EQ(n190.substr(0, 190), Base64URLEncode(p190).substr(0, 190));
  EXPECT_EQ(n190[190], '.');
  EXPECT_EQ(n190.substr(191), Sha256Hex(p190));

  // Paths that share their first 190 characters of encoding still differ.
  std::string a = "/" + std::string(400, 'y') + "a.png";
  std::string b = "/" + std::string(400, 'y') + "b.png";
  // Both 406-byte paths differ only near their end, far past the 190-character encoded prefix, so
  // only the digest tells them apart; the next check shows the name is deterministic.
  EXPECT_NE(CacheFileName(a), CacheFileName(b));
  EXPECT_EQ(CacheFileName(a), CacheFileName(a));
}

}  // namespace
}  // namespace core::task
