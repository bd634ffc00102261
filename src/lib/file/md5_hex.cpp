#include "file/md5_hex.h"

#include <openssl/evp.h>

namespace korval::file {

std::string Md5Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // MD5 is always available in the default provider, so a failure here cannot happen in
  // practice; should it, the identifier is empty and matches no server entry.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  std::string hex(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace korval::file
