// Verification with the system's library against what the openssl command line signed.
#include "signature/public_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "signature/openssl_fixtures.h"

namespace korval::signature {
namespace {

using Bytes = std::vector<uint8_t>;

PublicKeys Keys(std::initializer_list<std::string_view> pems) {
  PublicKeys keys;
  EXPECT_EQ(PublicKeys::FromPem(std::vector<std::string_view>(pems), keys).text(), "");
  return keys;
}

digest::Sha256Digest DigestOf(std::string_view message) {
  digest::Sha256Digest digest{};
  EXPECT_TRUE(digest::Sha256Of(message, digest).ok());
  return digest;
}

TEST(PublicKeysTest, EachKeyVerifiesItsOwnSignatureOnly) {
  const PublicKeys first = Keys({fixtures::kFirstPublicPem});
  const PublicKeys second = Keys({fixtures::kSecondPublicPem});
  const digest::Sha256Digest digest = DigestOf(fixtures::kMessage);
  EXPECT_TRUE(first.Verifies(digest, fixtures::kFirstSignature));
  EXPECT_TRUE(second.Verifies(digest, fixtures::kSecondSignature));  // r shorter than 32 bytes
  EXPECT_FALSE(first.Verifies(digest, fixtures::kSecondSignature));
  EXPECT_FALSE(second.Verifies(digest, fixtures::kFirstSignature));
}

TEST(PublicKeysTest, AnyChangedByteOfTheMessageFails) {
  const PublicKeys keys = Keys({fixtures::kFirstPublicPem});
  for (size_t i = 0; i < fixtures::kMessage.size(); ++i) {
    std::string message(fixtures::kMessage);
    message[i] = static_cast<char>(message[i] ^ 0x01);
    EXPECT_FALSE(keys.Verifies(DigestOf(message), fixtures::kFirstSignature)) << "byte " << i;
  }
  EXPECT_FALSE(
      keys.Verifies(DigestOf(std::string(fixtures::kMessage) + "\n"), fixtures::kFirstSignature));
}

// A signature from the server is any bytes at all: none of these may verify, or crash.
TEST(PublicKeysTest, MalformedSignaturesDoNotVerify) {
  const PublicKeys keys = Keys({fixtures::kFirstPublicPem});
  const digest::Sha256Digest digest = DigestOf(fixtures::kMessage);
  const Bytes& good = fixtures::kFirstSignature;
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"one byte", {0x30}},
      {"garbage", Bytes(72, 0xa5)},
      {"an empty sequence", {0x30, 0x00}},
      {"a trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"a longer length",
       [&] {
         Bytes b = good;
         ++b[1];
         b.push_back(0);
         return b;
       }()},
      {"r and s raw, 64 bytes",
       [&] {
         Bytes b(good.begin() + 5, good.begin() + 37);
         b.insert(b.end(), good.begin() + 40, good.end());
         return b;
       }()},
      {"r with one more leading zero",
       [&] {
         Bytes b = {0x30, 0x47, 0x02, 0x22, 0x00};
         b.insert(b.end(), good.begin() + 4, good.end());
         return b;
       }()},
      {"an integer longer than the curve's",
       [&] {
         Bytes b = {0x30, 0x47, 0x02, 0x22, 0x01};
         b.insert(b.end(), good.begin() + 4, good.end());
         return b;
       }()},
      {"r and s swapped",
       [&] {
         Bytes b = {0x30, 0x46};
         b.insert(b.end(), good.begin() + 37, good.end());
         b.insert(b.end(), good.begin() + 2, good.begin() + 37);
         return b;
       }()},
      {"a zero r",
       [&] {
         Bytes b = {0x30, 0x26, 0x02, 0x01, 0x00};
         b.insert(b.end(), good.begin() + 37, good.end());
         return b;
       }()},
  };
  for (size_t length = 1; length < good.size(); ++length) {
    cases.push_back(
        {"cut to " + std::to_string(length), Bytes(good.begin(), good.begin() + length)});
  }
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= 0x01;
    cases.push_back({"byte " + std::to_string(i) + " changed", b});
  }
  for (const auto& [name, signature] : cases) {
    EXPECT_FALSE(keys.Verifies(digest, signature)) << name;
  }
  EXPECT_TRUE(keys.Verifies(digest, good));
}

// Rotation: a document signed by any built-in key is accepted.
TEST(PublicKeysTest, AnyOfSeveralKeysVerifies) {
  const PublicKeys keys = Keys({fixtures::kFirstPublicPem, fixtures::kSecondPublicPem});
  ASSERT_EQ(keys.size(), 2u);
  const digest::Sha256Digest digest = DigestOf(fixtures::kMessage);
  EXPECT_TRUE(keys.Verifies(digest, fixtures::kFirstSignature));
  EXPECT_TRUE(keys.Verifies(digest, fixtures::kSecondSignature));
  EXPECT_FALSE(keys.Verifies(DigestOf("other"), fixtures::kSecondSignature));
}

TEST(PublicKeysTest, RefusesWhatIsNoP256PublicKey) {
  const std::string_view garbage_body =
      "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC "
      "KEY-----\n";
  const std::string_view private_key =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgAAAAAAAAAAAAAAAA\n"
      "-----END PRIVATE KEY-----\n";
  const struct {
    std::vector<std::string_view> pems;
    std::string_view error;
  } cases[] = {
      {{fixtures::kFirstPublicPem, fixtures::kP384PublicPem},
       "public key 2: not an ECDSA P-256 key"},
      {{fixtures::kSecp256k1PublicPem}, "public key 1: not an ECDSA P-256 key"},
      {{fixtures::kRsaPublicPem, fixtures::kFirstPublicPem},
       "public key 1: not an ECDSA P-256 key"},
      {{fixtures::kFirstPublicPem, fixtures::kSecondPublicPem, ""},
       "public key 3: not a PEM public key"},
      {{"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIp1VuvlIrdY/Wk/l801+m1pUqKaf"},
       "public key 1: not a PEM public key"},
      {{garbage_body}, "public key 1: not a PEM public key"},
      {{private_key}, "public key 1: not a PEM public key"},
  };
  for (const auto& c : cases) {
    PublicKeys keys = Keys({fixtures::kFirstPublicPem});
    EXPECT_EQ(PublicKeys::FromPem(c.pems, keys).text(), c.error);
    EXPECT_TRUE(keys.empty()) << c.error;
  }
}

TEST(PublicKeysTest, NoKeysVerifyNothing) {
  const PublicKeys none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.Verifies(DigestOf(fixtures::kMessage), fixtures::kFirstSignature));
  PublicKeys read = Keys({fixtures::kFirstPublicPem});
  ASSERT_EQ(PublicKeys::FromPem({}, read).text(), "");
  EXPECT_TRUE(read.empty());
}

// Copies share the keys, which outlive the original, and checks run at once on threads.
TEST(PublicKeysTest, CopiesAndThreadsShareTheKeys) {
  PublicKeys copy;
  {
    const PublicKeys keys = Keys({fixtures::kFirstPublicPem, fixtures::kSecondPublicPem});
    copy = keys;
  }
  const digest::Sha256Digest digest = DigestOf(fixtures::kMessage);
  std::vector<int> verified(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < verified.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const Bytes& signature =
            (i + t) % 2 == 0 ? fixtures::kFirstSignature : fixtures::kSecondSignature;
        verified[t] += copy.Verifies(digest, signature) ? 1 : 0;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(verified, std::vector<int>(8, 20));
}

}  // namespace
}  // namespace korval::signature
