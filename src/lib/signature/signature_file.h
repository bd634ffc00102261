// The detached signature of a served document: "<document>.sig" beside it, a small text
// file of LF-ended lines in exactly this order
//
//   korval-signature 1
//   path /api/files/catalog/neo
//   signed 2027-01-03T23:10:00Z
//   expires 2027-02-02T23:10:00Z          (the one optional line)
//   ecdsa-p256-sha256 <standard base64 with padding of the DER ECDSA-Sig-Value>
//
// What is signed is the file's lines before the last (each with its "\n") followed by the
// document's exact bytes: ECDSA P-256 over the SHA-256 of that message. Times are UTC,
// exactly YYYY-MM-DDTHH:MM:SSZ of a valid date; the path is printable ASCII without
// blanks and begins with "/".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "digest/sha256.h"

namespace korval::signature {

inline constexpr size_t kMaxSignatureFileBytes = 4096;
inline constexpr std::string_view kFirstLine = "korval-signature 1\n";

struct SignatureFile {
  std::string path;                   // "/api/arch"
  int64_t signed_at = 0;              // seconds since 1970-01-01 UTC
  std::optional<int64_t> expires_at;  // the same
  std::vector<uint8_t> signature;     // DER ECDSA-Sig-Value
};

// The lines before the last, each with its "\n": the signed head of the message.
std::string SignedHead(const SignatureFile& file);
// The whole file: the head, then the signature line.
std::string ComposeSignatureFile(const SignatureFile& file);
// Reads exactly the form above into `out`, or says briefly what is wrong ("line 3 is not
// \"signed <UTC time>\"", "longer than 4096 bytes"). An error never repeats bytes of the
// text, which comes from the server.
Error ParseSignatureFile(std::string_view text, SignatureFile& out);

std::string TimeText(int64_t seconds);  // "2027-02-01T00:00:00Z"
std::string DateText(int64_t seconds);  // "2027-02-01"

// The SHA-256 of the signed message: SignedHead(file) followed by the document's bytes,
// given piece by piece as they arrive.
class SignedMessage {
 public:
  explicit SignedMessage(const SignatureFile& file);
  void Update(const void* data, size_t size);
  // The digest of the head and everything given; fails only when the system's library
  // does.
  Error Finish(digest::Sha256Digest& out);

 private:
  digest::Sha256 sha_;
};

}  // namespace korval::signature
