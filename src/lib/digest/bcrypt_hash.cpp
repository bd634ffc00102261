/*
 * Computes digests with one CNG hash object that is set up once and reused. The constructor opens
 * the provider, asks how much memory the object needs and creates it inside object_; a failure at
 * any step leaves hash_ null, and Update and Finish then return false.
 */
#include "digest/bcrypt_hash.h"

#include <algorithm>

namespace korval::digest {

BcryptHash::BcryptHash(LPCWSTR algorithm) {
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm_, algorithm, nullptr,
                                                  BCRYPT_HASH_REUSABLE_FLAG))) {
    algorithm_ = nullptr;
    return;
  }
  DWORD object_size = 0;
  ULONG got = 0;
  if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm_, BCRYPT_OBJECT_LENGTH,
                                        reinterpret_cast<PUCHAR>(&object_size), sizeof object_size,
                                        &got, 0))) {
    return;
  }
  object_.resize(object_size);
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm_, &hash_, object_.data(), object_size, nullptr, 0,
                                       BCRYPT_HASH_REUSABLE_FLAG))) {
    hash_ = nullptr;
  }
}

BcryptHash::~BcryptHash() {
  // The hash object goes before the provider it came from. Its memory, object_, is a member and so
  // is freed only after this body has run.
  if (hash_ != nullptr) BCryptDestroyHash(hash_);
  if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
}

bool BcryptHash::Update(const void* data, size_t size) {
  if (hash_ == nullptr) return false;
  // BCryptHashData takes at most 4 GiB - 1 per call.
  constexpr size_t kMaxPiece = 0x40000000;
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    // Pieces of at most 1 GiB keep the narrowing to ULONG below lossless.
    const size_t piece = std::min(size, kMaxPiece);
    if (!BCRYPT_SUCCESS(BCryptHashData(hash_, bytes, static_cast<ULONG>(piece), 0))) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

bool BcryptHash::Finish(unsigned char* out, size_t size) {
  return hash_ != nullptr &&
         BCRYPT_SUCCESS(BCryptFinishHash(hash_, out, static_cast<ULONG>(size), 0));
}

}  // namespace korval::digest
