// The system-neutral half of base64.h: one spelling per byte string.
#include "signature/base64.h"

namespace korval::signature {

// The systems' decoders pass over blanks, line breaks and stray bits; encoding the result
// again gives the text back only when it was the canonical form.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::optional<std::vector<uint8_t>> bytes = SystemBase64Decode(text);
  if (!bytes || Base64Encode(*bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace korval::signature
