// Documents signed as a publisher signs them, with the key pairs the build made for its
// tests ("first" and "second" are the keyed twin's keys, "other" no key of it).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "signature/private_key.h"
#include "signature/public_keys.h"
#include "signature/signature_file.h"
#include "update/signed_fetch.h"

namespace korval::testing {

// 2027-01-15T08:00:00Z: the clock of the checks, so that validity is tested at its edges.
inline constexpr int64_t kTestNow = 1800000000;
inline constexpr int64_t kDay = 24 * 60 * 60;

inline std::string TestKeyFile(std::string_view name) {
  return std::string(KORVAL_TEST_KEYS_DIR) + "/" + std::string(name);
}

// The keyed twin's keys, "first" and "second", judged at kTestNow.
inline update::SignatureCheck KeyedCheck() {
  std::array<std::string, 2> texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::ifstream in(TestKeyFile(i == 0 ? "first.pub.pem" : "second.pub.pem"));
    std::ostringstream text;
    text << in.rdbuf();
    texts[i] = text.str();
  }
  const std::array<std::string_view, 2> pems = {texts[0], texts[1]};
  update::SignatureCheck check;
  check.now = kTestNow;
  EXPECT_FALSE(signature::PublicKeys::FromPem(pems, check.keys));
  return check;
}

struct Signing {
  std::string path;  // the document's path the signature names
  std::string key = "first";
  int64_t signed_at = kTestNow - kDay;
  std::optional<int64_t> expires_at = std::nullopt;
};

// The ".sig" file of `document` signed as `how` says.
inline std::string SignatureFor(std::string_view document, const Signing& how) {
  signature::SignatureFile file;
  file.path = how.path;
  file.signed_at = how.signed_at;
  file.expires_at = how.expires_at;
  signature::SignedMessage message(file);
  message.Update(document.data(), document.size());
  digest::Sha256Digest digest{};
  EXPECT_FALSE(message.Finish(digest));
  signature::PrivateKey key;
  EXPECT_FALSE(signature::PrivateKey::Load(TestKeyFile(how.key + ".pem"), key));
  EXPECT_FALSE(key.Sign(digest, file.signature));
  return signature::ComposeSignatureFile(file);
}

}  // namespace korval::testing
