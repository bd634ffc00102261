// One reusable hash object of the Windows CNG for one algorithm: what the MD5 of the
// identifiers and the SHA-256 of contents share on Windows. Windows builds only.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstddef>
#include <vector>

namespace korval::digest {

class BcryptHash {
 public:
  // BCRYPT_MD5_ALGORITHM, BCRYPT_SHA256_ALGORITHM, ...
  explicit BcryptHash(LPCWSTR algorithm);
  ~BcryptHash();
  BcryptHash(const BcryptHash&) = delete;
  BcryptHash& operator=(const BcryptHash&) = delete;

  // False when the system fails (it does not in practice); the digest is then unusable.
  bool Update(const void* data, size_t size);
  // The digest of what was given since the last Finish, `size` bytes of it; the object
  // begins anew.
  bool Finish(unsigned char* out, size_t size);

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  std::vector<UCHAR> object_;  // the hash object's memory, owned by us
};

}  // namespace korval::digest
