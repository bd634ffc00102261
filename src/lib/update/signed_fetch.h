// The fetch of one of the server's documents, checked against the program's keys when it
// has any: the detached signature "<document>.sig" first, then the document, hashed
// while it is decoded. Without keys a document is used as it comes and no signature is
// asked for.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "digest/sha256.h"
#include "http/document_client.h"
#include "signature/public_keys.h"
#include "signature/signature_file.h"

namespace korval::update {

// What the documents' signatures are checked against: the program's keys and the time
// their validity is judged at (the program passes its start; tests set their own).
struct SignatureCheck {
  signature::PublicKeys keys;  // none: no signature is asked for
  int64_t now = 0;             // seconds since 1970-01-01 UTC
};

// A document as its errors name it ("catalog") and its path below the server URL.
struct DocumentName {
  std::string_view what;
  std::string_view path;
};

// GET the document, its body handed to `decode` as it arrives. With keys, the document
// counts only when its signature passes JudgeSignature over every byte of the body
// (content coding undone; what `decode` leaves unread is read too, within the client's
// document limit). Which error wins: no answer or a body that broke off, then the
// signature's, then `decode`'s.
Error GetDocument(const DocumentName& name, const SignatureCheck& check,
                  http::DocumentClient& client, const http::BodyConsumer& decode);

// The checks of a parsed signature over the message whose SHA-256 is `message`, in this
// order: a key verifies it, it is for this document's path, it has not expired, and it
// was not made more than a day after `check.now` (clocks are often hours off). Nothing
// of the file reaches an error text before the signature has verified.
Error JudgeSignature(const DocumentName& name, const signature::SignatureFile& file,
                     const digest::Sha256Digest& message, const SignatureCheck& check);

}  // namespace korval::update
