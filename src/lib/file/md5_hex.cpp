#include "file/md5_hex.h"

#include <openssl/evp.h>

namespace korval::file {

Md5Hasher::Md5Hasher()
    : md_(EVP_MD_fetch(nullptr, "MD5", nullptr)), ctx_(EVP_MD_CTX_new()) {}

Md5Hasher::~Md5Hasher() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

std::string Md5Hasher::Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // MD5 is part of the default provider, so this does not fail in practice; should it,
  // the identifier is empty and matches no server entry.
  const EVP_MD* md = md_ != nullptr ? md_ : EVP_md5();
  if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx_, digest, &length) != 1) {
    return {};
  }
  std::string hex(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

std::string Md5Hex(std::string_view data) { return Md5Hasher().Hex(data); }

}  // namespace korval::file
