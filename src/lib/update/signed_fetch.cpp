#include "update/signed_fetch.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "update/api.h"

namespace korval::update {
namespace {

constexpr int64_t kClockSlackSeconds = 24 * 60 * 60;

// The body as the decoder reads it, each byte also given to the signed message. The
// first read error is kept: it wins over what the decoder or the signature make of a
// body that holds less than was sent.
class HashedBody final : public ByteSource {
 public:
  HashedBody(ByteSource& body, signature::SignedMessage& message)
      : body_(body), message_(message) {}

  ReadResult Read(char* buffer, size_t capacity) override {
    if (ended_) return ReadResult{};
    ReadResult r = body_.Read(buffer, capacity);
    if (r.kind == ReadKind::kData) {
      message_.Update(buffer, r.size);
    } else {
      ended_ = true;
      if (r.kind == ReadKind::kError) read_error_ = r.error;
    }
    return r;
  }

  // Reads what the decoder left: the signature covers the document up to its end.
  void Drain() {
    char piece[http::HopResponse::kMaxRead];
    while (!ended_) Read(piece, sizeof piece);
  }

  const Error& read_error() const { return read_error_; }

 private:
  ByteSource& body_;
  signature::SignedMessage& message_;
  bool ended_ = false;
  Error read_error_;
};

// The signature file's body, read no further than one byte past the longest the format
// allows (so that the parser can say it is too long).
Error FetchSignatureText(const std::string& url, http::DocumentClient& client, std::string& out) {
  out.clear();
  return client.Get(url, [&out](ByteSource& body) {
    constexpr size_t kRead = signature::kMaxSignatureFileBytes + 1;
    out.resize(kRead);
    size_t had = 0;
    while (had < kRead) {
      ByteSource::ReadResult r = body.Read(out.data() + had, kRead - had);
      if (r.kind == ByteSource::ReadKind::kError) return std::move(r.error);
      if (r.kind == ByteSource::ReadKind::kEnd) break;
      had += r.size;
    }
    out.resize(had);
    return Error();
  });
}

Error ReadSignature(const DocumentName& name, http::DocumentClient& client,
                    signature::SignatureFile& out) {
  std::string text;
  if (Error err = FetchSignatureText(EndpointUrl(name.path) + ".sig", client, text)) return err;
  // Anything else the server answers with (a page saying it is not there, nothing).
  if (!text.starts_with(signature::kFirstLine)) {
    return Error(fmt::format("the server sent no signature for the {}", name.what));
  }
  if (Error err = signature::ParseSignatureFile(text, out)) {
    return Error(fmt::format("the {}'s signature is malformed: {}", name.what, err.text()));
  }
  return Error();
}

}  // namespace

Error JudgeSignature(const DocumentName& name, const signature::SignatureFile& file,
                     const digest::Sha256Digest& message, const SignatureCheck& check) {
  if (!check.keys.Verifies(message, file.signature)) {
    return Error(
        fmt::format("the {}'s signature does not verify with this program's keys", name.what));
  }
  if (file.path != name.path) {
    return Error(
        fmt::format("the {}'s signature is for another document, {}", name.what, Quote(file.path)));
  }
  if (file.expires_at && check.now > *file.expires_at) {
    return Error(fmt::format("the {}'s signature expired on {}", name.what,
                             signature::DateText(*file.expires_at)));
  }
  if (file.signed_at - check.now > kClockSlackSeconds) {
    return Error(fmt::format("the {}'s signature was made on {}, later than this computer's clock",
                             name.what, signature::DateText(file.signed_at)));
  }
  return Error();
}

Error GetDocument(const DocumentName& name, const SignatureCheck& check,
                  http::DocumentClient& client, const http::BodyConsumer& decode) {
  const std::string url = EndpointUrl(name.path);
  if (check.keys.empty()) return client.Get(url, decode);

  signature::SignatureFile file;
  if (Error err = ReadSignature(name, client, file)) return err;
  signature::SignedMessage message(file);
  bool answered = false;
  Error read_error;
  Error decoded = client.Get(url, [&](ByteSource& body) {
    answered = true;
    HashedBody hashed(body, message);
    Error err = decode(hashed);
    hashed.Drain();
    read_error = hashed.read_error();
    return err;
  });
  if (!answered) return decoded;
  if (read_error) return read_error;
  digest::Sha256Digest digest{};
  if (Error err = message.Finish(digest)) return err;
  if (Error err = JudgeSignature(name, file, digest, check)) return err;
  return decoded;
}

}  // namespace korval::update
