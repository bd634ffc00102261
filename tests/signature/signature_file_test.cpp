// The signature file's form: what is written, what is read back, what is refused, and the
// message that is signed.
#include "signature/signature_file.h"

#include <gtest/gtest.h>

#include <string>

#include "signature/public_keys.h"
#include "signature/openssl_fixtures.h"

namespace korval::signature {
namespace {

SignatureFile Sample(std::optional<int64_t> expires) {
  SignatureFile file;
  file.path = "/api/files/catalog/neo";
  file.signed_at = fixtures::kSignedAt;
  file.expires_at = expires;
  file.signature = fixtures::kFirstSignature;
  return file;
}

void ExpectSame(const SignatureFile& got, const SignatureFile& want) {
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.signed_at, want.signed_at);
  EXPECT_EQ(got.expires_at, want.expires_at);
  EXPECT_EQ(got.signature, want.signature);
}

TEST(SignatureFileTest, ReadsWhatTheShellWrote) {
  SignatureFile file;
  ASSERT_EQ(ParseSignatureFile(fixtures::kSignatureFile, file).text(), "");
  EXPECT_EQ(file.path, "/api/arch");
  EXPECT_EQ(file.signed_at, fixtures::kSignedAt);
  EXPECT_FALSE(file.expires_at);
  EXPECT_EQ(file.signature, fixtures::kFirstSignature);
  EXPECT_EQ(SignedHead(file), fixtures::kHead);
  EXPECT_EQ(ComposeSignatureFile(file), fixtures::kSignatureFile);
}

TEST(SignatureFileTest, RoundTripWithAndWithoutExpiry) {
  const int64_t expires = fixtures::kSignedAt + 30 * 86400;
  for (const std::optional<int64_t> expiry : {std::optional<int64_t>(), std::optional(expires)}) {
    const SignatureFile file = Sample(expiry);
    const std::string text = ComposeSignatureFile(file);
    SignatureFile read;
    ASSERT_EQ(ParseSignatureFile(text, read).text(), "") << text;
    ExpectSame(read, file);
  }
  EXPECT_EQ(SignedHead(Sample(expires)),
            "korval-signature 1\npath /api/files/catalog/neo\nsigned 2027-01-03T23:10:00Z\n"
            "expires 2027-02-02T23:10:00Z\n");
}

TEST(SignatureFileTest, TimeTexts) {
  const struct {
    int64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {fixtures::kSignedAt, "2027-01-03T23:10:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // a leap day of a century divisible by 400
      {4107542399, "2100-02-28T23:59:59Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeText(c.seconds), c.text);
    EXPECT_EQ(DateText(c.seconds), c.text.substr(0, 10));
    // Every time text the writer makes reads back as the same time.
    SignatureFile file = Sample(c.seconds);
    file.signed_at = c.seconds;
    SignatureFile read;
    ASSERT_EQ(ParseSignatureFile(ComposeSignatureFile(file), read).text(), "") << c.text;
    EXPECT_EQ(read.signed_at, c.seconds);
    EXPECT_EQ(read.expires_at, c.seconds);
  }
}

TEST(SignatureFileTest, RefusesAnyOtherForm) {
  const std::string sig = "ecdsa-p256-sha256 MEQCIHRlc3Q=\n";
  const std::string head = "korval-signature 1\npath /api/arch\nsigned 2027-01-03T23:10:00Z\n";
  const std::string expires = "expires 2027-02-02T23:10:00Z\n";
  const struct {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"", "the file ends after line 0"},
      {"korval-signature 2\n" + head.substr(19) + sig, "line 1 is not \"korval-signature 1\""},
      {"<html>404</html>\n", "line 1 is not \"korval-signature 1\""},
      {"korval-signature 1", "line 1 does not end in a line feed"},
      {"korval-signature 1\n", "the file ends after line 1"},
      // Each line wrong in turn.
      {"korval-signature 1\npath api/arch\nsigned 2027-01-03T23:10:00Z\n" + sig,
       "line 2 is not \"path <path>\""},
      {"korval-signature 1\npath /api/a rch\nsigned 2027-01-03T23:10:00Z\n" + sig,
       "line 2 is not \"path <path>\""},
      {"korval-signature 1\npath \nsigned 2027-01-03T23:10:00Z\n" + sig,
       "line 2 is not \"path <path>\""},
      {"korval-signature 1\npath /api/\x7f\nsigned 2027-01-03T23:10:00Z\n" + sig,
       "line 2 is not \"path <path>\""},
      {"korval-signature 1\npath /api/arch\nsigned 2027-01-03 23:10:00Z\n" + sig,
       "line 3 is not \"signed <UTC time>\""},
      {head + "expires 2027-02-02T23:10:00\n" + sig, "line 4 is not \"expires <UTC time>\""},
      {head + "ecdsa-p256-sha384 MEQCIHRlc3Q=\n", "line 4 is not \"ecdsa-p256-sha256 <base64>\""},
      {head + expires, "the file ends after line 4"},
      // Order and repeats.
      {"korval-signature 1\nsigned 2027-01-03T23:10:00Z\npath /api/arch\n" + sig,
       "line 2 is not \"path <path>\""},
      {"korval-signature 1\npath /api/arch\npath /api/arch\nsigned 2027-01-03T23:10:00Z\n" + sig,
       "line 3 is not \"signed <UTC time>\""},
      {head + "signed 2027-01-03T23:10:00Z\n" + sig,
       "line 4 is not \"ecdsa-p256-sha256 <base64>\""},
      {head + sig + expires, "bytes follow the signature line"},
      {head + expires + expires + sig, "line 5 is not \"ecdsa-p256-sha256 <base64>\""},
      {head + sig + sig, "bytes follow the signature line"},
      {head + sig + "\n", "bytes follow the signature line"},
      {head + "ecdsa-p256-sha256 MEQCIHRlc3Q=", "line 4 does not end in a line feed"},
      {"korval-signature 1\r\npath /api/arch\r\nsigned 2027-01-03T23:10:00Z\r\n"
       "ecdsa-p256-sha256 MEQCIHRlc3Q=\r\n",
       "its lines end in CR LF"},
      // The signature's base64: one canonical spelling, something in it.
      {head + "ecdsa-p256-sha256 \n", "the signature is empty"},
      {head + "ecdsa-p256-sha256 MEQCIHRlc3Q\n", "the signature is not base64"},
      {head + "ecdsa-p256-sha256 MEQCIHRlc3R=\n", "the signature is not base64"},
      {head + "ecdsa-p256-sha256 MEQC IHRlc3Q=\n", "the signature is not base64"},
      {head + "ecdsa-p256-sha256  MEQCIHRlc3Q=\n", "the signature is not base64"},
      {head + "ecdsa-p256-sha256 MEQCIHRlc3Q= \n", "the signature is not base64"},
      {head + "ecdsa-p256-sha256 MEQCIHRl\nc3Q=\n", "bytes follow the signature line"},
      {head + "ecdsa-p256-sha256 MEQCIHRl*3Q=\n", "the signature is not base64"},
      {head + "ecdsa-p256-sha256 MEQCIHRlc3Q=====\n", "the signature is not base64"},
      {head + "ecdsa-p256-sha256 MEQCI-Rlc3Q_\n", "the signature is not base64"},
      {head + std::string(4097 - head.size(), 'x'), "longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SignatureFile file = Sample(1);
    EXPECT_EQ(ParseSignatureFile(c.text, file).text(), c.error) << c.text;
    ExpectSame(file, Sample(1));  // left as it was
  }
}

TEST(SignatureFileTest, RefusesTimesThatAreNoTimes) {
  const std::string_view times[] = {
      "2027-02-30T00:00:00Z",   "2027-02-29T00:00:00Z",
      "2100-02-29T00:00:00Z",   "2027-13-01T00:00:00Z",
      "2027-00-10T00:00:00Z",   "2027-01-00T00:00:00Z",
      "2027-01-32T00:00:00Z",   "2027-01-03T24:00:00Z",
      "2027-01-03T23:60:00Z",   "2027-01-03T23:10:60Z",
      "2027-01-03T23:10:00",    "2027-01-03T23:10:00z",
      "2027-01-03t23:10:00Z",   "2027-01-03T23:10:00+00:00",
      "2027-1-03T23:10:00Z",    "02027-01-03T23:10:00Z",
      "+027-01-03T23:10:00Z",   "2027-01-03T23:10:0xZ",
      "2027-01-03T23:10:00.5Z", "",
  };
  for (const std::string_view time : times) {
    const std::string text = "korval-signature 1\npath /api/arch\nsigned " + std::string(time) +
                             "\nexpires " + std::string(time) + "\necdsa-p256-sha256 MEQ=\n";
    SignatureFile file;
    EXPECT_EQ(ParseSignatureFile(text, file).text(), "line 3 is not \"signed <UTC time>\"") << time;
  }
  const std::string valid =
      "korval-signature 1\npath /api/arch\nsigned 2028-02-29T23:59:59Z\n"
      "ecdsa-p256-sha256 MEQ=\n";
  SignatureFile file;
  EXPECT_EQ(ParseSignatureFile(valid, file).text(), "");
}

TEST(SignatureFileTest, LongestFileIsRead) {
  SignatureFile file = Sample(std::nullopt);
  file.path = "/";
  file.path += std::string(kMaxSignatureFileBytes - ComposeSignatureFile(file).size(), 'a');
  const std::string text = ComposeSignatureFile(file);
  ASSERT_EQ(text.size(), kMaxSignatureFileBytes);
  SignatureFile read;
  ASSERT_EQ(ParseSignatureFile(text, read).text(), "");
  ExpectSame(read, file);
}

// The message is the head and the document, given in pieces of any size; the signature the
// shell made over it verifies, and it covers the path and the times.
TEST(SignatureFileTest, SignedMessageIsHeadThenDocument) {
  SignatureFile file;
  ASSERT_EQ(ParseSignatureFile(fixtures::kSignatureFile, file).text(), "");
  digest::Sha256Digest whole{};
  ASSERT_TRUE(digest::Sha256Of(fixtures::kMessage, whole).ok());
  for (size_t step = 1; step <= fixtures::kDocument.size(); ++step) {
    SignedMessage message(file);
    for (size_t at = 0; at < fixtures::kDocument.size(); at += step) {
      const std::string_view piece = fixtures::kDocument.substr(at, step);
      message.Update(piece.data(), piece.size());
    }
    digest::Sha256Digest got{};
    ASSERT_TRUE(message.Finish(got).ok());
    EXPECT_EQ(got, whole) << "step " << step;
  }

  const std::string_view pems[] = {fixtures::kFirstPublicPem};
  PublicKeys keys;
  ASSERT_EQ(PublicKeys::FromPem(pems, keys).text(), "");
  const auto verifies = [&](const SignatureFile& f) {
    SignedMessage message(f);
    message.Update(fixtures::kDocument.data(), fixtures::kDocument.size());
    digest::Sha256Digest digest{};
    EXPECT_TRUE(message.Finish(digest).ok());
    return keys.Verifies(digest, f.signature);
  };
  EXPECT_TRUE(verifies(file));
  SignatureFile other_path = file;
  other_path.path = "/api/version/client";
  EXPECT_FALSE(verifies(other_path));
  SignatureFile later = file;
  ++later.signed_at;
  EXPECT_FALSE(verifies(later));
  SignatureFile expiring = file;
  expiring.expires_at = file.signed_at + 86400;
  EXPECT_FALSE(verifies(expiring));
}

}  // namespace
}  // namespace korval::signature
