// The signing key: what it reads, what it refuses (without a byte of the key in the text),
// and that its signatures verify with the public key.
#include "signature/private_key.h"

#include <gtest/gtest.h>

#include <string>

#include "harness/temp_dir.h"
#include "signature/openssl_fixtures.h"
#include "signature/public_keys.h"

namespace korval::signature {
namespace {

// The first key of openssl_fixtures.h and the P-384 one, made by the commands there.
constexpr std::string_view kFirstSec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIJRKXh3ZHw9CuwDU4v5gzu88nU6VwKeTv1oSeLJwOPnxoAoGCCqGSM49\n"
    "AwEHoUQDQgAEIp1VuvlIrdY/Wk/l801+m1pUqKafu1YaBm4iLkTuj3K6WDy4xiDH\n"
    "82ICTyIMNJiucTzEXbPiO6o6TwGh7Fynlg==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kFirstPkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQglEpeHdkfD0K7ANTi\n"
    "/mDO7zydTpXAp5O/WhJ4snA4+fGhRANCAAQinVW6+Uit1j9aT+XzTX6bWlSopp+7\n"
    "VhoGbiIuRO6PcrpYPLjGIMfzYgJPIgw0mK5xPMRds+I7qjpPAaHsXKeW\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kFirstEncrypted =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAie45CirO/lUAICCAAw\n"
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEO3tsA4E4bW3oqQOrOlkpA0EgZCi\n"
    "/D0dqqhKRPsIY6g8Gr5VfCf43vw9HAXIkvVEwsHvt8+IgY+48L7VPDKo/zY3kUAD\n"
    "Uor7Ai81kvtZIDwV3n/nNwJ7U3BZRo+DjKSfydjWxg0k5pZKws5BXjd99Noncl60\n"
    "LAhmjNcfe2mjRgMwXq7uc9hrBZWUeRxa+KjMBH23ghVNJ7+XpBnpSeOvR41zBxE=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";
constexpr std::string_view kP384Sec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MIGkAgEBBDAVh9P5LgqO0IOXfXJrtrAJFMbhOgw/vDsM82zG7nvSgbolgVxgePwT\n"
    "A8Ue0rJibM+gBwYFK4EEACKhZANiAAQirZbweIKRpYd9ydE+W4Am9VP7FlxBGCi/\n"
    "Sv8rsJsmif1D+1Pcu7NPK0ikZBA8PdQ5Ri2xTRp0Gzt566gywapposCHj2ip1t/p\n"
    "5zjqbKqSh0i0eF9boG9vg9EtlOD9yxo=\n"
    "-----END EC PRIVATE KEY-----\n";

digest::Sha256Digest MessageDigest() {
  digest::Sha256Digest digest{};
  EXPECT_TRUE(digest::Sha256Of(fixtures::kMessage, digest).ok());
  return digest;
}

TEST(PrivateKeyTest, SignaturesVerifyWithThePublicKey) {
  const std::string_view first[] = {fixtures::kFirstPublicPem};
  const std::string_view second[] = {fixtures::kSecondPublicPem};
  PublicKeys first_keys, second_keys;
  ASSERT_EQ(PublicKeys::FromPem(first, first_keys).text(), "");
  ASSERT_EQ(PublicKeys::FromPem(second, second_keys).text(), "");
  testing::TempDir dir;
  for (const std::string_view pem : {kFirstSec1, kFirstPkcs8}) {
    dir.Write("signing.pem", std::string(pem));
    PrivateKey key;
    ASSERT_EQ(PrivateKey::Load(dir.path() + "/signing.pem", key).text(), "") << pem;
    std::vector<uint8_t> der;
    ASSERT_EQ(key.Sign(MessageDigest(), der).text(), "");
    EXPECT_TRUE(first_keys.Verifies(MessageDigest(), der));
    EXPECT_FALSE(second_keys.Verifies(MessageDigest(), der));
    // A key moved elsewhere still signs.
    PrivateKey moved = std::move(key);
    ASSERT_EQ(moved.Sign(MessageDigest(), der).text(), "");
    EXPECT_TRUE(first_keys.Verifies(MessageDigest(), der));
  }
}

// Each text names the file and the trouble; no part of the key's text may appear.
TEST(PrivateKeyTest, RefusesWhatIsNoUsableKey) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/signing.pem";
  const struct {
    std::string_view content;
    std::string error;
  } cases[] = {
      {kFirstEncrypted, "the key " + path + " is protected by a pass phrase"},
      {kP384Sec1, "the key " + path + " is not an ECDSA P-256 key"},
      {fixtures::kFirstPublicPem, "the key " + path + " is not a PEM private key"},
      {kFirstSec1.substr(0, 100), "the key " + path + " is not a PEM private key"},
      {"", "the key " + path + " is not a PEM private key"},
  };
  for (const auto& c : cases) {
    dir.Write("signing.pem", std::string(c.content));
    PrivateKey key;
    EXPECT_EQ(PrivateKey::Load(path, key).text(), c.error);
    std::vector<uint8_t> der;
    EXPECT_EQ(key.Sign(MessageDigest(), der).text(), "cannot make an ECDSA signature");
  }
  dir.Write("large.pem", std::string(kFirstSec1) + std::string(64 << 10, '\n'));
  PrivateKey key;
  EXPECT_EQ(PrivateKey::Load(dir.path() + "/large.pem", key).text(),
            "the key " + dir.path() + "/large.pem is too large to be a PEM private key");
  const Error missing = PrivateKey::Load(dir.path() + "/missing.pem", key);
  EXPECT_TRUE(missing.IsNotFound()) << missing.text();
}

}  // namespace
}  // namespace korval::signature
