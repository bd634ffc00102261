// The MD5 digests that identify local catalog entries, through whichever implementation
// this system has (OpenSSL's libcrypto on Linux, the CNG on Windows).
#include "base/text.h"
#include "file/md5_hex.h"

#include <gtest/gtest.h>

#include <string>

namespace korval::file {
namespace {

TEST(Md5HexTest, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Md5Hex("/a.rbf").size(), 32u);
}

// One context serves a whole scan: no digest may carry anything over from the one before.
TEST(Md5HexTest, OneContextForManyDigests) {
  Md5Hasher hasher;
  EXPECT_EQ(hasher.Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hasher.Hex("/games/nes_20240101.rbf"), Md5Hex("/games/nes_20240101.rbf"));
  EXPECT_EQ(hasher.Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(hasher.Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5HexTest, HexDigitsAreLowerCaseAndTwoPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(text::HexDigits(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(text::HexDigits(bytes, 0), "");
}

}  // namespace
}  // namespace korval::file
