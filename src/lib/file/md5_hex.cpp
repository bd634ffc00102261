// The system-neutral half of md5_hex.h; the digest itself comes from md5_hex_<system>.cpp.
#include "file/md5_hex.h"

namespace korval::file {

std::string Md5Hex(std::string_view data) { return Md5Hasher().Hex(data); }

std::string HexDigits(const unsigned char* digest, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '0');
  for (size_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace korval::file
