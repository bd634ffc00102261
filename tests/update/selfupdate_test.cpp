// What the version document says this build's release is: every way an entry can be
// absent, usable or unusable.
#include "update/selfupdate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "build_config.h"

namespace korval::update {
namespace {

// Feeds version documents, written as text, to ReadReleaseContent and compares the error text and
// the release content that come back. In the tables "ID" stands for this build's os/arch key;
// Document puts the real key in and decodes the text just before the call. The first test calls
// the reader without the digest flag, so a document that lists nothing for this build is no error.
// The second passes the flag as true, and the same absence becomes an error. Messages are compared
// whole, so a change of wording in the reader has to be made here too.
const std::string kIdentity = fmt::format("{}/{}", build::kOs, build::kArch);
// The rows depend on this being exactly 64 lowercase digits: dropping the first leaves 63, which
// must be refused, and joining two copies with a newline gives a text long enough to be cut.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The document with "ID" in `text` standing for this build's identity.
json::Map Document(std::string text) {
  // The search resumes at the start of the text just put in, so the loop ends only if the identity
  // itself holds no "ID" in capitals. Keys built around the placeholder are changed as well:
  // "ID/x" becomes the os/arch key followed by "/x", which must not match this build.
  for (size_t at = text.find("ID"); at != std::string::npos; at = text.find("ID", at)) {
    text.replace(at, 2, kIdentity);
  }
  json::Map document;
  // An EXPECT, because ASSERT macros cannot be used in a function that returns a value; a text
  // that does not decode is printed with the identity already filled in.
  EXPECT_TRUE(json::DecodeMap(text, document).ok()) << text;
  return document;
}

TEST(SelfUpdateTest, ReleaseContentOfTheVersionDocument) {
  // Holds the members without their braces, so that a row can append further members to the same
  // entry.
  const std::string entry = fmt::format(R"("size": 12, "sha256": "{}")", kDigest);
  const std::string malformed =
      "the version document's builds entry for " + kIdentity + " is malformed: ";
  // The size doubles as the expectation of content. Zero is a valid size with its own row, so -1
  // has to mark "nothing returned". The upper limit is tested from both sides: 9007199254740992 (2
  // to the power 53) is accepted and 9007199254740994 is refused.
  const struct Case {
    std::string document;
    std::string error;  // empty: no error
    int64_t size = -1;  // -1: no content
  } cases[] = {
      // Nothing to check: as without the member.
      {R"({"latest": "v1"})", "", -1},
      {R"({"builds": null})", "", -1},
      {R"({"builds": {}})", "", -1},
      {R"({"builds": {"ID": null}})", "", -1},
      {R"({"builds": {"ID/x": {"size": 1.5}, "other/ID": {}}})", "", -1},
      // Usable, other members ignored.
      {"{\"builds\": {\"ID\": {" + entry + "}}}", "", 12},
      {"{\"builds\": {\"ID\": {" + entry + R"(, "note": [1]}, "x/y": 5}})", "", 12},
      {fmt::format(R"({{"builds": {{"ID": {{"size": 0, "sha256": "{}"}}}}}})", kDigest), "", 0},
      {fmt::format(R"({{"builds": {{"ID": {{"size": 9007199254740992, "sha256": "{}"}}}}}})",
                   kDigest),
       "", 9007199254740992},
      // Present but unusable.
      {R"({"builds": 7})",
       "the version document's builds member is malformed: it is not an "
       "object but a number",
       -1},
      {R"({"builds": ["ID"]})",
       "the version document's builds member is malformed: it is "
       "not an object but an array",
       -1},
      {R"({"builds": {"ID": "12"}})", malformed + "it is not an object but a string", -1},
      {R"({"builds": {"ID": {}}})", malformed + "it has no size", -1},
      {fmt::format(R"({{"builds": {{"ID": {{"sha256": "{}"}}}}}})", kDigest),
       malformed + "it has no size", -1},
      {R"({"builds": {"ID": {"size": 12}}})", malformed + "it has no sha256", -1},
      {R"({"builds": {"ID": {"size": 12, "sha256": null}}})", malformed + "it has no sha256", -1},
      {fmt::format(R"({{"builds": {{"ID": {{"size": 1.5, "sha256": "{}"}}}}}})", kDigest),
       malformed + "its size 1.5 is not a number of bytes", -1},
      {fmt::format(R"({{"builds": {{"ID": {{"size": -1, "sha256": "{}"}}}}}})", kDigest),
       malformed + "its size -1 is not a number of bytes", -1},
      {fmt::format(R"({{"builds": {{"ID": {{"size": 9007199254740994, "sha256": "{}"}}}}}})",
                   kDigest),
       malformed + "its size 9007199254740994 is not a number of bytes", -1},
      {fmt::format(R"({{"builds": {{"ID": {{"size": "12", "sha256": "{}"}}}}}})", kDigest),
       malformed + "its size is not a number of bytes but a string", -1},
      {R"({"builds": {"ID": {"size": 12, "sha256": 5}}})",
       malformed + "its sha256 is not 64 lowercase hexadecimal digits but a number", -1},
      {R"({"builds": {"ID": {"size": 12, "sha256": "9F86D0"}}})",
       malformed + "its sha256 \"9F86D0\" is not 64 lowercase hexadecimal digits", -1},
      {fmt::format(R"({{"builds": {{"ID": {{"size": 12, "sha256": "{}"}}}}}})",
                   std::string(kDigest).substr(1)),
       malformed + fmt::format("its sha256 \"{}\" is not 64 lowercase hexadecimal digits",
                               std::string(kDigest).substr(1)),
       -1},
      // A long text is shown cut, its control characters escaped.
      {fmt::format(R"({{"builds": {{"ID": {{"size": 12, "sha256": "{}\n{}"}}}}}})", kDigest,
                   kDigest),
       malformed +
           fmt::format("its sha256 \"{}...\" is not 64 lowercase hexadecimal digits", kDigest),
       -1},
      {fmt::format(R"({{"builds": {{"ID": {{"size": 12, "sha256": "\n{}"}}}}}})", kDigest),
       malformed + fmt::format("its sha256 \"\\n{}...\" is not 64 lowercase hexadecimal digits",
                               std::string(kDigest).substr(0, 63)),
       -1},
  };
  for (const Case& c : cases) {
    // Starts filled, so that a reader which merely leaves the output alone fails the rows that
    // expect no content.
    std::optional<ReleaseContent> content = ReleaseContent{};
    const Error err = ReadReleaseContent(Document(c.document), content);
    EXPECT_EQ(err.text(), c.error) << c.document;
    // Rows with an error expect no content either. An ASSERT, so the first mismatch ends the whole
    // test and not just this row.
    ASSERT_EQ(content.has_value(), c.size >= 0) << c.document;
    if (content.has_value()) {
      EXPECT_EQ(content->size, c.size) << c.document;
      // Turning the digest back into text shows that the stored bytes were decoded from the
      // hexadecimal form in the right order.
      EXPECT_EQ(digest::Sha256Hex(content->sha256), kDigest) << c.document;
    }
  }
}

// A keyed program installs only a release its verified document gives the digest of: a
// document that lists none for this build is refused, one whose entry is unusable says
// why, as without keys.
TEST(SelfUpdateTest, ReleaseContentWhenADigestIsRequired) {
  // One message serves three kinds of absence: no builds member, a null one, and one whose entry
  // for this build is null.
  const std::string none = "the version document's signature covers no digest of this release";
  // The text passes through fmt, so literal braces are doubled and the single pair takes the
  // digest.
  const std::string listed =
      fmt::format(R"({{"builds": {{"ID": {{"size": 3, "sha256": "{}"}}}}}})", kDigest);
  // No size is needed here: content is expected exactly when the error is empty.
  const struct Case {
    std::string document;
    std::string error;
  } cases[] = {
      {R"({"latest": "v1"})", none},
      {R"({"builds": null})", none},
      {R"({"builds": {"ID": null, "other/x": {}}})", none},
      {R"({"builds": {"ID": {"size": 12}}})",
       "the version document's builds entry for " + kIdentity + " is malformed: it has no sha256"},
      {listed, ""},
  };
  for (const Case& c : cases) {
    std::optional<ReleaseContent> content;
    // The flag does not hide a more precise reason: an entry without sha256 still reports what is
    // malformed about it.
    EXPECT_EQ(ReadReleaseContent(Document(c.document), true, content).text(), c.error)
        << c.document;
    EXPECT_EQ(content.has_value(), c.error.empty()) << c.document;
  }
  std::optional<ReleaseContent> content;
  // The first row's document again, with the flag off: neither error nor content, so the flag
  // alone makes the difference.
  EXPECT_FALSE(ReadReleaseContent(Document(R"({"latest": "v1"})"), false, content));
  EXPECT_FALSE(content.has_value());
}

}  // namespace
}  // namespace korval::update
