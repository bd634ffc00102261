// Standard base64 with padding and no line breaks, from the system's library (OpenSSL's
// EVP on Linux in base64_openssl.cpp, crypt32 on Windows in base64_win32.cpp). Internal
// to this library: the signature line is its one user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korval::signature {

std::string Base64Encode(std::span<const uint8_t> bytes);
// The bytes that `text` spells in its one canonical form (padding present, no blanks or
// line breaks, unused bits zero); nullopt for any other text.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

// What the system decodes, more leniently than Base64Decode accepts; nullopt when it
// refuses the text.
std::optional<std::vector<uint8_t>> SystemBase64Decode(std::string_view text);

}  // namespace korval::signature
