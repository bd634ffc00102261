/*
 * Checks SHA-256 in three forms: one call over a whole text, a hasher fed in pieces, and a
 * background hasher. HexOf makes the one-call digest that the other tests compare with, and the
 * fixed values in KnownDigests anchor that reference. The last test reads hex text back into a
 * digest.
 */
#include "digest/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korval::digest {
namespace {

// EXPECT rather than ASSERT, which cannot stand in a function that returns a value: a failed hash
// is reported and a text still returned.
std::string HexOf(std::string_view data) {
  Sha256Digest digest{};
  EXPECT_TRUE(Sha256Of(data, digest).ok());
  return Sha256Hex(digest);
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(HexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes are exactly 15625 blocks of 64, so the padding falls in a block of its own.
  EXPECT_EQ(HexOf(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, FinishBeginsAnew) {
  Sha256 sha;
  Sha256Digest first{}, second{};
  sha.Update("ab", 2);
  ASSERT_TRUE(sha.Finish(first).ok());
  sha.Update("abc", 3);
  ASSERT_TRUE(sha.Finish(second).ok());
  // State left over from the first run would give the digest of "ababc" here.
  EXPECT_EQ(Sha256Hex(second), HexOf("abc"));
  EXPECT_EQ(Sha256Hex(first), HexOf("ab"));
}

// Pieces of every size around the in-line limit and the pieces handed to the thread, given
// or written in place, give the digest of the whole; the hasher serves the next file after
// Finish.
TEST(Sha256Test, BackgroundGivesTheSameDigest) {
  std::string data(3 * BackgroundSha256::kInlineBytes + 12345, '\0');
  // The shifted term changes every 512 bytes: bytes 0 and 256 are both 0, byte 512 is 1. Without
  // it every 256 bytes would repeat, and swapped pieces could go unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  const std::vector<size_t> steps = {1,
                                     4096,
                                     32768,
                                     BackgroundSha256::kPieceBytes,
                                     BackgroundSha256::kPieceBytes + 1,
                                     BackgroundSha256::kInlineBytes + 7,
                                     data.size()};
  BackgroundSha256 background;
  for (const bool in_place : {false, true}) {
    for (const size_t step : steps) {
      for (const size_t total : {size_t{10}, BackgroundSha256::kInlineBytes, data.size()}) {
        for (size_t at = 0; at < total;) {
          size_t piece = std::min(step, total - at);
          // Written where the hasher offers room, as a reader that reads into it does.
          char* room = in_place ? background.Room(piece) : nullptr;
          // Room may give null, so an in-place run can also pass pieces straight from data.
          if (room != nullptr) {
            std::memcpy(room, data.data() + at, piece);
            background.Update(room, piece);
          } else {
            background.Update(data.data() + at, piece);
          }
          at += piece;
        }
        EXPECT_EQ(background.size(), total);
        Sha256Digest digest{};
        ASSERT_TRUE(background.Finish(digest).ok());
        EXPECT_EQ(Sha256Hex(digest), HexOf(std::string_view(data).substr(0, total)))
            << "step " << step << ", total " << total << (in_place ? ", in place" : "");
      }
    }
  }
}

TEST(Sha256Test, HexTexts) {
  const std::string good = HexOf("abc");
  const std::optional<Sha256Digest> parsed = ParseSha256Hex(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Sha256Hex(*parsed), good);
  std::string upper = good;
  // The digest of "abc" begins with b, so only the letter's case differs.
  upper[0] = 'B';
  for (const std::string& bad : {std::string(), good.substr(1), good + "0", upper,
                                 std::string(63, '0') + "g", std::string(63, '0') + " "}) {
    EXPECT_FALSE(ParseSha256Hex(bad)) << bad;
  }
}

}  // namespace
}  // namespace korval::digest
