// Verification through crypt32, which reads the key's and the signature's DER, and the
// CNG (BCrypt), which checks the signature.
#include <windows.h>
#include <wincrypt.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "signature/public_keys.h"

namespace korval::signature {
namespace {

constexpr size_t kCoordinateBytes = 32;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T>
using LocalPointer = std::unique_ptr<T, LocalFreer>;

// The structure crypt32 decodes from DER of the given type; null when it cannot.
template <typename T>
LocalPointer<T> Decode(LPCSTR type, const BYTE* der, size_t size) {
  void* decoded = nullptr;
  DWORD decoded_size = 0;
  if (size == 0 || size > MAXDWORD ||
      !CryptDecodeObjectEx(X509_ASN_ENCODING, type, der, static_cast<DWORD>(size),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &decoded_size)) {
    return nullptr;
  }
  return LocalPointer<T>(static_cast<T*>(decoded));
}

// The DER that crypt32 encodes of a structure of the given type; empty when it cannot.
struct Encoded {
  LocalPointer<BYTE> bytes;
  DWORD size = 0;
};
Encoded Encode(LPCSTR type, const void* structure) {
  void* bytes = nullptr;
  Encoded encoded;
  if (CryptEncodeObjectEx(X509_ASN_ENCODING, type, structure, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                          &bytes, &encoded.size)) {
    encoded.bytes.reset(static_cast<BYTE*>(bytes));
  }
  return encoded;
}

// Whether the DER of the signature is the one encoding of what crypt32 read from it, as
// OpenSSL requires: no trailing bytes, no integer with a needless leading byte. Made of
// two integers in a sequence, since Wine has no encoder of the signature as a whole.
bool IsCanonical(const CERT_ECC_SIGNATURE& signature, std::span<const uint8_t> der) {
  const Encoded r = Encode(X509_MULTI_BYTE_UINT, &signature.r);
  const Encoded s = Encode(X509_MULTI_BYTE_UINT, &signature.s);
  if (!r.bytes || !s.bytes) return false;
  CRYPT_DER_BLOB integers[] = {{r.size, r.bytes.get()}, {s.size, s.bytes.get()}};
  const CRYPT_SEQUENCE_OF_ANY sequence = {2, integers};
  const Encoded whole = Encode(X509_SEQUENCE_OF_ANY, &sequence);
  return whole.bytes && whole.size == der.size() &&
         std::memcmp(whole.bytes.get(), der.data(), der.size()) == 0;
}

// crypt32 gives each integer little-endian without its leading zeros; the CNG takes both
// big-endian and 32 bytes long, one after the other.
bool RawSignature(const CERT_ECC_SIGNATURE& signature,
                  std::array<UCHAR, 2 * kCoordinateBytes>& raw) {
  if (signature.r.cbData > kCoordinateBytes || signature.s.cbData > kCoordinateBytes) {
    return false;
  }
  raw.fill(0);
  std::reverse_copy(signature.r.pbData, signature.r.pbData + signature.r.cbData,
                    raw.begin() + kCoordinateBytes - signature.r.cbData);
  std::reverse_copy(signature.s.pbData, signature.s.pbData + signature.s.cbData,
                    raw.end() - signature.s.cbData);
  return true;
}

bool IsP256(const CERT_PUBLIC_KEY_INFO& info) {
  if (std::strcmp(info.Algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0) return false;
  const LocalPointer<LPSTR> curve = Decode<LPSTR>(
      X509_OBJECT_IDENTIFIER, info.Algorithm.Parameters.pbData, info.Algorithm.Parameters.cbData);
  return curve && std::strcmp(*curve, szOID_ECC_CURVE_P256) == 0;
}

}  // namespace

// One check at a time per key: the CNG's rules for sharing a key handle between threads
// are not ones to rely on.
struct PublicKeys::Key {
  BCRYPT_KEY_HANDLE handle = nullptr;
  mutable std::mutex mutex;
  ~Key() {
    if (handle != nullptr) BCryptDestroyKey(handle);
  }
};

Error PublicKeys::ReadKey(std::string_view pem, std::shared_ptr<const Key>& out) {
  // crypt32 takes any PEM header; OpenSSL, and so this, only a public key's. A length of
  // zero would make crypt32 read up to a NUL.
  if (pem.find("-----BEGIN PUBLIC KEY-----") == std::string_view::npos || pem.size() > MAXDWORD) {
    return Error("not a PEM public key");
  }
  const DWORD length = static_cast<DWORD>(pem.size());
  DWORD size = 0;
  std::vector<BYTE> der;
  if (CryptStringToBinaryA(pem.data(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                           nullptr)) {
    der.resize(size);
  }
  if (der.empty() || !CryptStringToBinaryA(pem.data(), length, CRYPT_STRING_BASE64HEADER,
                                           der.data(), &size, nullptr, nullptr)) {
    return Error("not a PEM public key");
  }
  const LocalPointer<CERT_PUBLIC_KEY_INFO> info =
      Decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, der.data(), size);
  if (!info) return Error("not a PEM public key");
  auto key = std::make_shared<Key>();
  if (!IsP256(*info) ||
      !CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr, &key->handle)) {
    return Error("not an ECDSA P-256 key");
  }
  out = std::move(key);
  return Error();
}

bool PublicKeys::KeyVerifies(const Key& key, const digest::Sha256Digest& message_digest,
                             std::span<const uint8_t> der_signature) {
  const LocalPointer<CERT_ECC_SIGNATURE> signature =
      Decode<CERT_ECC_SIGNATURE>(X509_ECC_SIGNATURE, der_signature.data(), der_signature.size());
  std::array<UCHAR, 2 * kCoordinateBytes> raw{};
  if (!signature || !IsCanonical(*signature, der_signature) || !RawSignature(*signature, raw)) {
    return false;
  }
  // The CNG takes the digest by a pointer to non-const bytes but only reads them.
  digest::Sha256Digest digest = message_digest;
  const std::lock_guard lock(key.mutex);
  return BCryptVerifySignature(key.handle, nullptr, digest.data(), digest.size(), raw.data(),
                               raw.size(), 0) == 0;
}

}  // namespace korval::signature
