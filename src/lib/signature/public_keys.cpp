// The system-neutral half of public_keys.h: the list of keys.
#include "signature/public_keys.h"

#include <fmt/format.h>

namespace korval::signature {

Error PublicKeys::FromPem(std::span<const std::string_view> pems, PublicKeys& out) {
  out = PublicKeys();
  // Keys gather here and reach `out` only when every text has been read, so a bad third text does
  // not leave the first two in use. An empty list succeeds and gives no keys.
  PublicKeys keys;
  for (size_t i = 0; i < pems.size(); ++i) {
    std::shared_ptr<const Key> key;
    if (Error err = ReadKey(pems[i], key)) {
      return Error(fmt::format("public key {}: {}", i + 1, err.text()));
    }
    keys.keys_.push_back(std::move(key));
  }
  out = std::move(keys);
  return Error();
}

bool PublicKeys::Verifies(const digest::Sha256Digest& message_digest,
                          std::span<const uint8_t> der_signature) const {
  if (der_signature.empty()) return false;
  // The first key that verifies ends the search; without keys the answer is false.
  for (const std::shared_ptr<const Key>& key : keys_) {
    if (KeyVerifies(*key, message_digest, der_signature)) return true;
  }
  return false;
}

}  // namespace korval::signature
