// The rules every backend shares above its library: how header lines become fields, and
// how the end of a body is told.
#include "http/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korval::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The status line holds a colon, yet no field may come of it. Lines without a colon or with an
// empty name are dropped, and the fields after them still arrive. A name ends at the first colon,
// so "/a:b" stays whole, and a bare "\n" ends a line as "\r\n" does.
TEST(HeaderFieldsTest, HeaderBlock) {
  const HeaderFields fields = ParseHeaderBlock(
      "HTTP/1.1 200 OK: fine\r\n"
      "Content-Type:text/plain \r\n"
      "X-Folded: first\r\n"
      " \t second \r\n"
      "\tthird\r\n"
      "X-Empty:\r\n"
      "   \r\n"
      "no colon here\r\n"
      ": no name\r\n"
      "X-Blank-Name : kept \t\r\n"
      "Location: /a:b\n"
      "\r\n");
  // Fields must come out in the order they stood. Folded lines lose their outer blanks and join
  // with one space, giving "first second third". The blank-only line after X-Empty adds nothing,
  // not even a joining space.
  EXPECT_EQ(fields.fields(), (Fields{{"Content-Type", "text/plain"},
                                     {"X-Folded", "first second third"},
                                     {"X-Empty", ""},
                                     {"X-Blank-Name", "kept"},
                                     {"Location", "/a:b"}}));
  EXPECT_EQ(fields.Find("x-folded"), "first second third");
  EXPECT_EQ(fields.Find("Missing"), std::nullopt);

  // A folded line with nothing before it continues nothing.
  HeaderFields lines;
  lines.AddLine(" orphan\r\n");
  lines.AddLine("X-Empty:\r\n");
  // The value continued here is empty, so no joining space goes in front: "now set", not " now
  // set".
  lines.AddLine("  now set\r\n");
  EXPECT_EQ(lines.fields(), (Fields{{"X-Empty", "now set"}}));
}

// Takes the list by value, so the moves empty a copy and the caller's table row stays usable.
// Pairs are added one at a time, so a repeated name reaches Add twice, as the rows with two
// Content-Length fields need.
HeaderFields Headers(Fields fields) {
  HeaderFields out;
  for (auto& [name, value] : fields) out.Add(std::move(name), std::move(value));
  return out;
}

// Each row checks two answers drawn from the same headers: how the body ends and what length was
// announced. They may differ on purpose: HEAD with Content-Length 10 has no body but still
// announces 10, and the HTTP/3 row ends with its stream while announcing 3.
TEST(BodyEndTest, OneRuleForEveryBackend) {
  const struct Case {
    const char* what;
    const char* method;
    int status;
    HttpVersion version;
    Fields headers;
    BodyEnd want;
    // -1 stands for no usable length: none sent, values that differ, text that is not plain
    // digits, or a transfer coding that overrides it. 0 is a real length.
    int64_t want_length;
    // clang-format off
  } cases[] = {
      {"length", "GET", 200, HttpVersion::k1_1, {{"Content-Length", "10"}}, BodyEnd::kLength, 10},
      {"zero length", "GET", 200, HttpVersion::k1_1, {{"content-length", "0"}}, BodyEnd::kLength, 0},
      {"a list of one length", "GET", 200, HttpVersion::k1_1, {{"Content-Length", "7, 7"}},
       BodyEnd::kLength, 7},
      {"differing lengths", "GET", 200, HttpVersion::k1_1,
       {{"Content-Length", "7"}, {"Content-Length", "8"}}, BodyEnd::kConnectionClose, -1},
      {"unreadable length", "GET", 200, HttpVersion::k1_1, {{"Content-Length", "1e3"}},
       BodyEnd::kConnectionClose, -1},
      {"the largest length", "GET", 200, HttpVersion::k1_1,
       {{"Content-Length", "9223372036854775807"}}, BodyEnd::kLength, INT64_MAX},
      {"a list with an empty member", "GET", 200, HttpVersion::k1_1, {{"Content-Length", "7,, 7,"}},
       BodyEnd::kLength, 7},
      {"a signed length", "GET", 200, HttpVersion::k1_1, {{"Content-Length", "+7"}},
       BodyEnd::kConnectionClose, -1},
      {"length past 63 bits", "GET", 200, HttpVersion::k1_1,
       {{"Content-Length", "9223372036854775808"}}, BodyEnd::kConnectionClose, -1},
      {"nothing told", "GET", 200, HttpVersion::k1_1, {}, BodyEnd::kConnectionClose, -1},
      {"HTTP/1.0, nothing told", "GET", 200, HttpVersion::k1_0, {}, BodyEnd::kConnectionClose, -1},
      {"chunked", "GET", 200, HttpVersion::k1_1, {{"Transfer-Encoding", "chunked"}},
       BodyEnd::kLastChunk, -1},
      {"Chunked, another letter case", "GET", 200, HttpVersion::k1_1,
       {{"transfer-encoding", "Chunked"}}, BodyEnd::kLastChunk, -1},
      {"CHUNKED after gzip", "GET", 206, HttpVersion::k1_1, {{"Transfer-Encoding", "gzip, CHUNKED"}},
       BodyEnd::kLastChunk, -1},
      {"chunked in a second field", "GET", 200, HttpVersion::k1_1,
       {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, BodyEnd::kLastChunk, -1},
      {"chunked wins over a length", "GET", 200, HttpVersion::k1_1,
       {{"Content-Length", "10"}, {"Transfer-Encoding", "Chunked"}}, BodyEnd::kLastChunk, -1},
      {"chunked not last: the connection ends it", "GET", 200, HttpVersion::k1_1,
       {{"Transfer-Encoding", "chunked, gzip"}, {"Content-Length", "10"}},
       BodyEnd::kConnectionClose, -1},
      {"a name that only contains chunked", "GET", 200, HttpVersion::k1_1,
       {{"Transfer-Encoding", "x-chunked"}}, BodyEnd::kConnectionClose, -1},
      {"HTTP/2 stream", "GET", 200, HttpVersion::k2, {}, BodyEnd::kStreamEnd, -1},
      {"HTTP/3 stream with a length", "GET", 200, HttpVersion::k3, {{"Content-Length", "3"}},
       BodyEnd::kStreamEnd, 3},
      {"HEAD", "HEAD", 200, HttpVersion::k1_1, {{"Content-Length", "10"}}, BodyEnd::kNoBody, 10},
      {"HEAD, nothing told", "HEAD", 200, HttpVersion::k1_1, {}, BodyEnd::kNoBody, -1},
      {"204", "GET", 204, HttpVersion::k1_1, {}, BodyEnd::kNoBody, -1},
      {"304 with a length", "GET", 304, HttpVersion::k1_1, {{"Content-Length", "99"}},
       BodyEnd::kNoBody, 99},
      {"1xx", "GET", 103, HttpVersion::k1_1, {}, BodyEnd::kNoBody, -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    const HeaderFields headers = Headers(c.headers);
    EXPECT_EQ(BodyEndOf(c.method, c.status, c.version, headers), c.want) << c.what;
    EXPECT_EQ(AnnouncedLength(headers), c.want_length) << c.what;
  }
}

// A length is digits alone, of a number that 63 bits hold; anything else in a
// Content-Length field cannot be read, whatever else frames the body.
TEST(BodyEndTest, LengthsPastSixtyThreeBitsCannotBeRead) {
  // A length of -1 does not say why, hence the separate flag: an empty field is readable with -1,
  // "1e3" is unreadable with -1. One bad member spoils a list, so "7, 100000000000000000000" does
  // not fall back to 7. The largest numbers catch wrapping arithmetic: 18446744073709551616 is
  // 2^64 and would wrap to 0, while 100000000000000000000 would wrap to 7766279631452241920, still
  // positive when signed.
  const struct Case {
    Fields headers;
    bool readable;
    int64_t length;
  } cases[] = {
      {{}, true, -1},
      {{{"Content-Length", "9223372036854775807"}}, true, INT64_MAX},
      {{{"Content-Length", "09223372036854775807"}}, true, INT64_MAX},
      {{{"Content-Length", "7,, 7,"}}, true, 7},
      {{{"Content-Length", ""}}, true, -1},
      {{{"Content-Length", "9223372036854775808"}}, false, -1},
      {{{"Content-Length", "18446744073709551616"}}, false, -1},
      {{{"Content-Length", "100000000000000000000"}}, false, -1},
      {{{"Content-Length", "7, 100000000000000000000"}}, false, -1},
      {{{"Content-Length", "7"}, {"content-length", "9223372036854775808"}}, false, -1},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "100000000000000000000"}}, false, -1},
      {{{"Content-Length", "1e3"}}, false, -1},
      {{{"Content-Length", "+7"}}, false, -1},
      {{{"Content-Length", "-1"}}, false, -1},
  };
  for (const Case& c : cases) {
    const HeaderFields headers = Headers(c.headers);
    // Labels a failure with the last header's value. The first row has no headers, and back() on
    // an empty vector is undefined.
    const std::string shown = c.headers.empty() ? "" : c.headers.back().second;
    EXPECT_EQ(ContentLengthReadable(headers), c.readable) << shown;
    EXPECT_EQ(AnnouncedLength(headers), c.length) << shown;
  }
}

}  // namespace
}  // namespace korval::http
