// Base64 through crypt32.
#include <windows.h>
#include <wincrypt.h>

#include "signature/base64.h"

namespace korval::signature {

std::string Base64Encode(std::span<const uint8_t> bytes) {
  // Base64 grows the input by a third, so half of MAXDWORD leaves room for the text's length in a
  // DWORD. Empty input and failure both give an empty text, which Base64Decode then finds unequal
  // to any text that is not empty.
  if (bytes.empty() || bytes.size() > MAXDWORD / 2) return {};
  // Without NOCRLF crypt32 would add line breaks, and the comparison in Base64Decode would refuse
  // canonical text.
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;  // first with the closing NUL, then without it
  // With no buffer the call only reports the size needed.
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), kFlags, nullptr,
                            &size)) {
    return {};
  }
  std::string text(size, '\0');
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), kFlags, text.data(),
                            &size)) {
    return {};
  }
  text.resize(size);
  return text;
}

std::optional<std::vector<uint8_t>> SystemBase64Decode(std::string_view text) {
  // A length of zero would make crypt32 read up to a NUL.
  if (text.empty()) return std::vector<uint8_t>();
  if (text.size() > MAXDWORD) return std::nullopt;
  const DWORD length = static_cast<DWORD>(text.size());
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr)) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(size);
  if (!CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, bytes.data(), &size, nullptr,
                            nullptr)) {
    return std::nullopt;
  }
  // The second call stored the number of bytes written in `size`, so nothing past them is kept.
  bytes.resize(size);
  return bytes;
}

}  // namespace korval::signature
