// MD5 through the Windows CNG (BCrypt). One reusable hash object serves every digest.
#include "base/text.h"
#include "digest/bcrypt_hash.h"
#include "file/md5_hex.h"

namespace korval::file {

struct Md5Hasher::State {
  digest::BcryptHash hash{BCRYPT_MD5_ALGORITHM};
};

Md5Hasher::Md5Hasher() : state_(std::make_unique<State>()) {}

Md5Hasher::~Md5Hasher() = default;

std::string Md5Hasher::Hex(std::string_view data) {
  unsigned char digest[16];
  const bool hashed = state_->hash.Update(data.data(), data.size());
  // Finishing resets the reusable hash object for the next digest, even after a failure.
  if (!state_->hash.Finish(digest, sizeof digest) || !hashed) return {};
  return text::HexDigits(digest, sizeof digest);
}

}  // namespace korval::file
