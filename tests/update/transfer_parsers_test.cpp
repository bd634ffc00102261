// The pure pieces of transfers: display names, Last-Modified dates and the file name
// derived for a transfer into a directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http/content_disposition.h"
#include "update/download.h"
#include "http/http_date.h"

namespace korval::update {
namespace {

// Checks four pure functions, mostly by tables: the shortened display name, the HTTP date parser,
// the media type parser and the derivation of a file name. The last one brings header and URL
// together: a Content-Disposition that parses decides alone, even when it yields no usable name,
// while one that is absent or does not parse leaves the choice to the URL path. Nothing is shared
// between the tests, and nothing touches the network or the disk.
TEST(TransferDisplayNameTest, CutsToTheLastFortyBytes) {
  // "/cores/" is 7 bytes and the 33 letters make it 40, the longest name shown uncut.
  const std::string forty = "/cores/" + std::string(33, 'a');
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(TransferDisplayName(forty), forty);
  // One byte more: the "x" goes and an ellipsis takes its place. The ellipsis, 3 bytes in UTF-8,
  // is not counted in the forty, so the result is 43 bytes long.
  EXPECT_EQ(TransferDisplayName("x" + forty), "\xE2\x80\xA6" + forty);
  EXPECT_EQ(TransferDisplayName("/a.rbf"), "/a.rbf");
  // Bytes are counted, so the cut may split a character: 41 bytes, the first one cut off.
  const std::string accented = "\xC3\xA9" + std::string(39, 'b');
  EXPECT_EQ(TransferDisplayName(accented), "\xE2\x80\xA6\xA9" + std::string(39, 'b'));
}

// The parser returns seconds since the epoch, or no value when the text deviates from the form.
// Both 0 and -1 are proper results, so neither could serve as a mark of failure.
TEST(ImfFixdateTest, AcceptsOnlyTheFixedForm) {
  EXPECT_EQ(http::ParseImfFixdate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http::ParseImfFixdate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(http::ParseImfFixdate("Thu, 29 Feb 2024 23:59:59 GMT"), 1709251199);
  // The smallest value of a signed 32-bit number. The table below also holds 2147483648, one past
  // the largest, so the result needs 64 bits.
  EXPECT_EQ(http::ParseImfFixdate("Fri, 13 Dec 1901 20:45:52 GMT"), -2147483648LL);
  // The calendar's edges: the epoch's neighbours, the century rules of leap years, the
  // first and last years four digits hold.
  const struct {
    // The rows around the end of February 2000 check each other: noon on the 29th is 951825600,
    // and 43200 seconds later 1 March begins at 951868800. That holds only if 2000 is a leap year,
    // whereas 29 February 1900 is among the rejected texts.
    const char* text;
    int64_t seconds;
  } dates[] = {
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Fri, 02 Jan 1970 00:00:00 GMT", 86400},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Wed, 01 Mar 2000 00:00:00 GMT", 951868800},
      {"Thu, 01 Mar 1900 00:00:00 GMT", -2203891200},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
      {"Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // A day name that does not fit the date is read for its shape only.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sat, 29 Feb 2024 23:59:59 GMT", 1709251199},
  };
  for (const auto& d : dates) EXPECT_EQ(http::ParseImfFixdate(d.text), d.seconds) << d.text;
  // clang-format off
  const char* rejected[] = {
      "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850 form
      "Sun Nov  6 08:49:37 1994",        // asctime form
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 +0000",
      "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing text
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Xyz, 06 Nov 1994 08:49:37 GMT",  // no day name
      "SUN, 06 Nov 1994 08:49:37 GMT",
      "Sat, 31 Feb 2024 00:00:00 GMT",  // no such day
      "Thu, 29 Feb 2023 00:00:00 GMT",
      "Thu, 29 Feb 1900 00:00:00 GMT",  // a century that is no leap year
      "Sun, 31 Apr 2024 00:00:00 GMT",
      "Sat, 00 Jan 2000 00:00:00 GMT",
      "Sat, 32 Jan 2000 00:00:00 GMT",
      "Sat, +1 Jan 2000 00:00:00 GMT",
      "Sat, 01 Jan -100 00:00:00 GMT",
      "Sat, 01 Jan  100 00:00:00 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 06 Nov 1994 08:49:3x GMT",
      "Sun, 06 Nov 1994 08-49-37 GMT",
      "",
  };
  // clang-format on
  for (const char* text : rejected) EXPECT_EQ(http::ParseImfFixdate(text), std::nullopt) << text;
}

// Type and parameter names come back in lower case while values keep their case; a semicolon at
// the end and spaces around one are accepted.
TEST(MediaTypeTest, ParsesParameters) {
  auto parsed = http::ParseMediaType("Attachment; FileName=\"a b.rbf\" ; size=12;");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "attachment");
  EXPECT_EQ(parsed->params.at("filename"), "a b.rbf");
  EXPECT_EQ(parsed->params.at("size"), "12");

  // Inside quotes the backslash before a quote is removed, but the one before the dot stays part
  // of the value.
  EXPECT_EQ(http::ParseMediaType("attachment; filename=\"q\\\"uote\\.x\"")->params.at("filename"),
            "q\"uote\\.x");
  // The percent-encoded form is stored under the plain name, without the star, so callers look up
  // one key.
  EXPECT_EQ(
      http::ParseMediaType("attachment; filename*=UTF-8''%C3%A9t%C3%A9.bin")->params.at("filename"),
      "\xC3\xA9t\xC3\xA9.bin");
  // The extended value wins over the plain one although it comes second; its charset may be in
  // lower case, and the language tag is dropped.
  EXPECT_EQ(http::ParseMediaType("attachment; filename=plain.bin; filename*=utf-8'en'ext.bin")
                ->params.at("filename"),
            "ext.bin");
  // Numbered pieces are joined in order, and a piece whose name ends in a star is percent-decoded:
  // "a" and "%41b" give "aAb".
  EXPECT_EQ(
      http::ParseMediaType("attachment; filename*0=\"a\"; filename*1*=%41b")->params.at("filename"),
      "aAb");
  EXPECT_TRUE(http::ParseMediaType("text/plain"));
  EXPECT_TRUE(http::ParseMediaType("attachment; filename=a; filename=a"));  // repeated, same value

  // One bad part makes the whole text unusable; no partial result is returned. A repeated
  // parameter is refused here because its two values differ, unlike the equal pair above.
  const char* malformed[] = {
      "",
      "; filename=a",
      "attach ment; filename=a",
      "text/; filename=a",
      "text/plain/x",
      "attachment; filename",
      "attachment; filename=",
      "attachment; filename=\"open",
      "attachment; filename=a b",
      "attachment; filename=a; filename=b",
      "attachment; filename=\"line\r\nbreak\"",
      "attachment;; filename=a",
  };
  for (const char* text : malformed) EXPECT_FALSE(http::ParseMediaType(text)) << text;
}

// A name is reduced to what follows its last slash: "../../etc/passwd" becomes "passwd". What is
// then empty, "." or ".." is refused, and so is a name with a control character. A header that was
// parsed but gives no usable name does not fall back to the URL: "a/" fails although the path
// would offer "abc".
TEST(DeriveFileNameTest, NamesThatStayInTheDirectory) {
  const struct {
    // No value means the header was not sent, which the function treats differently from a header
    // without a filename.
    std::optional<std::string> disposition;
    // The row with a NUL byte gives its length, 6, because building the string from the bare
    // literal would stop at the NUL.
    std::string url_path;
    std::string name;  // "" for "no filename could be determined"
  } cases[] = {
      {std::nullopt, "/api/files/download/neo/abc123", "abc123"},
      {std::nullopt, "/a/./b/../c", "c"},
      {"attachment; filename=\"core.rbf\"", "/x/abc", "core.rbf"},
      {"attachment; filename=\"../x\"", "/x/abc", "x"},
      {"attachment; filename=\"../../etc/passwd\"", "/x/abc", "passwd"},
      {"attachment; filename=\"/abs/name.bin\"", "/x/abc", "name.bin"},
      {"attachment; filename=\"a/\"", "/x/abc", ""},
      {"attachment; filename=\"..\"", "/x/abc", ""},
      {"attachment; filename=\"x/..\"", "/x/abc", ""},
      {"attachment; filename=\"/\"", "/x/abc", ""},
      {"attachment; filename=\".\"", "/x/abc", ""},
      {"attachment; filename*=UTF-8''a%00b", "/x/abc", ""},  // NUL
      // Other control characters: ESC, TAB, %01, DEL.
      {"attachment; filename=\"a\x1b[31mb\"", "/x/abc", ""},
      {"attachment; filename=\"a\tb\"", "/x/abc", ""},
      {"attachment; filename*=UTF-8''a%01b", "/x/abc", ""},
      {"attachment; filename*=UTF-8''a%7Fb", "/x/abc", ""},
      {std::nullopt, "/x/a\x1b", ""},
      {"attachment; filename*=UTF-8''caf%C3%A9", "/x/abc", "caf\xC3\xA9"},
      {"attachment", "/x/abc", ""},               // parsed, without a filename
      {"attachment; filename", "/x/abc", "abc"},  // does not parse: the URL path
      {std::nullopt, "/x/", ""},
      {std::nullopt, "", ""},
      {std::nullopt, "/", ""},
      {std::nullopt, std::string("/x/a\0b", 6), ""},
  };
  for (const auto& c : cases) {
    // A leftover value, so that success has to overwrite it. After a failure the name is not
    // looked at.
    std::string name = "stale";
    std::optional<std::string_view> header;
    // A view into the row's own string, which outlives the call.
    if (c.disposition) header = *c.disposition;
    const Error err = http::DeriveFileName(header, c.url_path, name);
    if (c.name.empty()) {
      ASSERT_TRUE(err) << c.url_path << " " << c.disposition.value_or("-");
      EXPECT_EQ(err.text(), "no filename could be determined");
    } else {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(name, c.name);
    }
  }
}

}  // namespace
}  // namespace korval::update
