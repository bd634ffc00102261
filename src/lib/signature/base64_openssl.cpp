// Base64 through OpenSSL's EVP block functions.
#include <openssl/evp.h>

#include <climits>

#include "signature/base64.h"

namespace korval::signature {

std::string Base64Encode(std::span<const uint8_t> bytes) {
  // Base64 turns 3 bytes into 4 characters, so at this bound the text has 2147483644 characters
  // and its length still fits the int that EVP_EncodeBlock returns.
  if (bytes.size() > INT_MAX / 4 * 3) return {};
  // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) + 1 = 9, eight characters and the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // with EVP's closing NUL
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

std::optional<std::vector<uint8_t>> SystemBase64Decode(std::string_view text) {
  if (text.size() > INT_MAX || text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for as zeros.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Keeps the unsigned subtraction below from wrapping around to a huge size.
  if (static_cast<size_t>(length) < padding) return std::nullopt;
  // "TQ==" decodes to length 3 with padding 2, which leaves the one byte it spells.
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

}  // namespace korval::signature
