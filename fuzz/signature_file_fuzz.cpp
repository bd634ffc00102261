// Feeds arbitrary bytes, as a server's "<document>.sig", to the signature file's reader.
// A text it accepts is written back by ComposeSignatureFile as exactly that text: the
// check hashes the head composed from what was read, so a head read one way and signed
// another would never verify. A refusal never repeats a control byte of the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "signature/signature_file.h"

using korval::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = korval::fuzz::Text(data, size);
  korval::signature::SignatureFile file;
  const korval::Error err = korval::signature::ParseSignatureFile(text, file);
  if (err) {
    Require(!korval::fuzz::HasControl(err.text()));
    return 0;
  }
  Require(korval::signature::ComposeSignatureFile(file) == text);
  Require(text.size() <= korval::signature::kMaxSignatureFileBytes);
  return 0;
}
