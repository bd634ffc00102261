/*
 * Pins down how the four JSON decoders (single value, string list, catalog, map) behave: what they
 * store, which message they report and what they leave in the output argument when a document
 * fails. Many tests walk a table of documents and expected results, often with the output filled
 * with an "untouched" marker first, which tells a syntax error (output kept) from a wrong kind of
 * value (output replaced). A body is passed either as a whole text or as a ByteSource that the
 * decoder pulls from. PieceSource supplies the second form with chosen cuts, and DecodeAll folds
 * the results of all four decoders into one text, so that a cut document can be compared with the
 * whole one.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korval::json {
namespace {

using namespace std::string_literals;  // "..."s keeps embedded NUL bytes

// UTF-8 encoding of U+FFFD, the replacement character; expected once for each byte or surrogate
// that cannot be decoded.
const std::string kFffd = "\xEF\xBF\xBD";

// Hands out a document in pieces: the first `split` bytes, then the rest, no piece longer
// than `piece` bytes; then the end, or `failure` when one is set. Counts what it handed out.
class PieceSource : public ByteSource {
 public:
  // `piece` must be at least 1: with 0, Read would report data of size 0 without ever advancing. A
  // `split` of 0 makes no cut, and a default `failure` means the document simply ends.
  PieceSource(std::string_view doc, size_t split, size_t piece, Error failure = Error())
      : doc_(doc), split_(split), piece_(piece), failure_(std::move(failure)) {}

  ReadResult Read(char* buffer, size_t capacity) override {
    ReadResult result;
    // Tested before anything is copied, so a failure appears only after the last byte has been
    // handed out, in a Read of its own. Further calls give the same answer again; an empty
    // document gives it on the first call.
    if (pos_ == doc_.size()) {
      result.kind = failure_ ? ReadKind::kError : ReadKind::kEnd;
      result.error = failure_;
      return result;
    }
    // With 6 bytes, split 4 and piece 3, successive reads return 3, 1 and 2 bytes: the second is
    // cut short at the split, the third takes what is left.
    size_t size = std::min({capacity, piece_, doc_.size() - pos_});
    // The test on pos_ also keeps the unsigned subtraction from wrapping once the split has been
    // passed.
    if (pos_ < split_) size = std::min(size, split_ - pos_);
    doc_.copy(buffer, size, pos_);
    pos_ += size;
    result.kind = ReadKind::kData;
    result.size = size;
    return result;
  }
  // Counts what the decoder has taken into its buffer, which can be more than it has parsed.
  size_t handed_out() const { return pos_; }

 private:
  // A view, not a copy: the document's string must outlive the source.
  std::string_view doc_;
  size_t split_, piece_, pos_ = 0;
  Error failure_;
};

// What every decoder makes of a document, as one text.
template <typename Body>
std::string DecodeAll(Body&& body_for) {
  std::string out;
  JsonValue value;
  value.value = "untouched";
  // body_for is called anew for each decoder, because a PieceSource remembers its position and
  // would already be used up for the second one.
  auto value_body = body_for();
  out += DecodeValue(value_body, value).text() + "|" + value.ToText() + "|";
  // The marker survives a syntax error and disappears in all other outcomes, so the text also
  // records whether the output was replaced.
  std::vector<std::string> list = {"untouched"};
  auto list_body = body_for();
  out += DecodeStringList(list_body, list).text() + "|";
  // The comma follows each element, which keeps a list of one empty string (",") distinct from an
  // empty list ("").
  for (const std::string& text : list) out += text + ",";
  file::File untouched;
  untouched.id = "untouched";
  file::Catalog catalog({untouched});
  bool is_null = false;
  auto catalog_body = body_for();
  out += DecodeCatalog(catalog_body, catalog, is_null).text() + (is_null ? "|null|" : "|");
  for (const file::File& e : catalog) {
    out += fmt::format("{}/{}/{}/{}/{}/{};", e.id, e.path, e.name, e.core, e.version, e.timestamp);
  }
  Map map = {{"untouched", JsonValue{}}};
  auto map_body = body_for();
  out += "|" + DecodeMap(map_body, map).text() + "|" +
         JsonValue{std::make_shared<JsonObject>(map)}.ToText();
  return out;
}

// A document that arrives in pieces decodes as it does whole, wherever the pieces are cut:
// tokens, escapes, surrogate pairs and multi-byte characters that span two pieces included.
TEST(JsonStreamTest, EverySplitDecodesLikeTheWholeBody) {
  const std::string documents[] = {
      "",
      "  ",
      "null",
      " 123 ",
      "-0.5e+7",
      "12",
      "1.",
      "1e-",
      "truex",
      "nul",
      "[1]]",
      "{}x",
      R"(["neo", "mist", null, 5, "b"])",
      R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\ud83d\u0041\ude00x")",
      "\"\xc3\xa9\xf0\x9f\x98\x80 a\xff\xe2\x82 \xed\xa0\x80\"",
      R"([{"id":"0123abcd","PATH":"games/extra","name":"Amstrad_r17.rbf","core":"Amstrad",)"
      R"("version":"r17","ts":1700000000,"extra":[{"a":[]}]},null,{"id":"a","ID":"b","ts":1.5}])",
      R"({"latest":"v0.1.8","n":1,"f":-1.5e-3,"b":true,"z":null,"a":[1,"x",[]],"o":{"k":{}}})",
      R"([{"name":"a"},{"name":}])",
      "[\"a\x01\"]",
      "{\"a\" 1}",
      "[1 2]",
      "\"\\ud83d\\uZZZZ\"",
      "[\"\xf0\x9f\x98\"]",
      "\"\\u12",
      "\xef\xbb\xbf[]",
      "[1\xf3\xa0\x80\x81]",
      R"([{"id":"a","ID":null,"Id":5}])",
      // A text past its bound is refused wherever a piece ends, before what follows it.
      "[\"" + std::string(4097, 'a') + "\x01\"]",
      "[\"" + std::string(4096, 'a') + "\x01\"]",
      R"({"a":")" + std::string(4090, 'a') + R"(\u00e9\n\u0041\ud83d)" + R"("})",
  };
  for (const std::string& doc : documents) {
    // The uncut text gives the reference result, so this test needs no expected values of its own
    // and checks agreement alone.
    const std::string whole = DecodeAll([&] { return std::string_view(doc); });
    // Both ends are included: split 0 and split doc.size() make no cut at all, which still sends
    // the document through the streaming path. An empty document gets its single run this way.
    for (size_t split = 0; split <= doc.size(); ++split) {
      // The piece limit of 1 << 20 is larger than any document in the table, so the split is the
      // only cut that the source makes.
      EXPECT_EQ(DecodeAll([&] { return PieceSource(doc, split, 1 << 20); }), whole)
          << doc << " split at " << split;
    }
    EXPECT_EQ(DecodeAll([&] { return PieceSource(doc, 0, 1); }), whole) << doc << " byte by byte";
  }
}

// A body that breaks off makes the read error the result wherever the value is not yet
// complete; what follows a complete value is never needed.
TEST(JsonStreamTest, ReadErrorsStandForTheMissingRest) {
  // The message begins like the decoders' own "unexpected EOF" but goes on, so comparing the full
  // text shows that the source's error was passed on and not replaced.
  const Error broken("unexpected EOF reading the body");
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"", broken.text()},          {"  ", broken.text()},       {"[\"a\"", broken.text()},
      // A top-level number is whole once the body ends, however it ends.
      {"123", "cannot decode number into list of type string"},
      {"[\"a\"]", ""},             {"[\"a\"] tr", ""},
      {"[\"a\" 5", "invalid character '5' after array element"},
  };
  // clang-format on
  for (const auto& [doc, error] : cases) {
    std::vector<std::string> list = {"untouched"};
    // The one-byte split and two-byte pieces deliver ["a" as [ then "a then ", so the error comes
    // in a read after the last data.
    PieceSource source(doc, 1, 2, broken);
    EXPECT_EQ(DecodeStringList(source, list).text(), error) << doc;
    // Only rows that end in the read error are checked here. The row 123 is a complete value of
    // the wrong kind, which empties the list instead of keeping it.
    if (error.starts_with("unexpected EOF")) {
      EXPECT_EQ(list, std::vector<std::string>{"untouched"}) << doc;
    }
  }
}

// Nothing past the value is read beyond the reader's window, and a long body of white
// space streams through a window of fixed size.
TEST(JsonStreamTest, ReadsNoFurtherThanTheValueNeeds) {
  const std::string doc = "[\"a\"]" + std::string(1 << 20, ' ');
  PieceSource source(doc, 0, 100);
  std::vector<std::string> list;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE around a decoder call means
  // that it succeeded.
  EXPECT_FALSE(DecodeStringList(source, list));
  // The first piece of 100 bytes already holds the whole five-byte list, so exactly one piece may
  // be taken from a body of more than a mebibyte.
  EXPECT_EQ(source.handed_out(), 100u);

  // 3 MiB of spaces in pieces of 4096 bytes means 768 reads before the value begins. A decoder
  // that gathered its input instead of dropping skipped space would grow with it.
  const std::string spaced = std::string(3 << 20, ' ') + "[\"x\"]";
  PieceSource spaces(spaced, 0, 4096);
  EXPECT_FALSE(DecodeStringList(spaces, list));
  // The list still held "a" from the first decode, so this also shows that a new result replaces
  // the old content and is not appended to it.
  EXPECT_EQ(list, std::vector<std::string>{"x"});
}

// `list` is the expected content after the call, also for rows that fail; `error` is the full
// message.
struct ListCase {
  std::string body;
  std::vector<std::string> list;
  std::string error;  // "" for none
};

// A syntax error leaves the list as it was; anything else replaces it.
TEST(JsonStringListTest, DecodesBodies) {
  // Rows expecting this value are those with a syntax error or a missing rest. Null elements
  // become empty strings without an error, while elements of the wrong kind become empty strings
  // and the first one is reported: in ["a", [1, {"k": true}], false] the message names the array,
  // not the boolean. A syntax error outranks an earlier wrong kind, so ["a", 5, "b" without its
  // bracket gives "unexpected EOF".
  const std::vector<std::string> untouched = {"untouched"};
  // clang-format off
  const ListCase cases[] = {
      {"[]", {}, ""},
      {"null", {}, ""},
      {" \r\n\tnull ", {}, ""},
      {"[\"neo\", \"mist\"]", {"neo", "mist"}, ""},
      {"[\"a\"] trailing text", {"a"}, ""},
      {"[\"a\"]]", {"a"}, ""},
      {"[null, \"x\", null]", {"", "x", ""}, ""},
      {"[\"a\", 5, \"b\"]", {"a", "", "b"}, "cannot decode number into element of type string"},
      {"[\"a\", [1, {\"k\": true}], false]", {"a", "", ""},
       "cannot decode array into element of type string"},
      {"{\"a\": \"b\"}", {}, "cannot decode object into list of type string"},
      {"\"neo\"", {}, "cannot decode string into list of type string"},
      {"true", {}, "cannot decode boolean into list of type string"},
      {"", untouched, "EOF"},
      {"  \n\t", untouched, "EOF"},
      {"[\"a\"", untouched, "unexpected EOF"},
      {"[\"a\", 5, \"b\"", untouched, "unexpected EOF"},
      {"<html><body>500</body></html>", untouched,
       "invalid character '<' looking for beginning of value"},
      {"[\"a\", 5 x]", untouched, "invalid character 'x' after array element"},
  };
  // clang-format on
  for (const ListCase& c : cases) {
    std::vector<std::string> out = untouched;
    Error err = DecodeStringList(c.body, out);
    EXPECT_EQ(err.text(), c.error) << c.body;
    // Checks the boolean form apart from the text, since callers test the one and print the other.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.body;
    EXPECT_EQ(out, c.list) << c.body;
  }
}

struct SyntaxCase {
  std::string body;
  std::string error;
};

// One document for each place a syntax error can stand, and for each way the offending
// character is shown.
TEST(JsonSyntaxTest, ReportsWhereTheDocumentBreaks) {
  // clang-format off
  const SyntaxCase cases[] = {
      {"", "EOF"},
      {" \t\r\n", "EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"[nul!]", "invalid character '!' in literal null (expecting 'l')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\ud800\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"1Ex", "invalid character 'x' in exponent of numeric literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\0"s, "invalid character '\\x00' looking for beginning of value"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
      {"\xc3", "invalid character '\\xc3' looking for beginning of value"},
      {"\xc3\xa9t\xc3\xa9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\xc2\x85", "invalid character '\\u0085' looking for beginning of value"},
      // Characters that do not show (format characters, separators, private use,
      // unassigned code points) are escaped; the others show as themselves.
      {"\xef\xbb\xbf[]", "invalid character '\\ufeff' looking for beginning of value"},
      {"[1\xe2\x80\x8b]", "invalid character '\\u200b' after array element"},
      {"{\"a\":1\xe2\x80\xa8}", "invalid character '\\u2028' after object key:value pair"},
      {"{\"a\"\xc2\xa0:1}", "invalid character '\\u00a0' after object key"},
      {"[\xc2\xad]", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xee\x80\x80", "invalid character '\\ue000' looking for beginning of value"},
      {"\xcd\xb8", "invalid character '\\u0378' looking for beginning of value"},
      {"[1\xf3\xa0\x80\x81]", "invalid character '\\U000e0001' after array element"},
      {"\xf4\x8f\xbf\xbf", "invalid character '\\U0010ffff' looking for beginning of value"},
      {"{\xf0\x9f\x98\x80}",
       "invalid character '\xf0\x9f\x98\x80' looking for beginning of object key string"},
      {"\xe2\x80", "invalid character '\\xe2' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"[", "unexpected EOF"},
      {"{", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"[1", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\"\\", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"t", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e-", "unexpected EOF"},
  };
  // clang-format on
  for (const SyntaxCase& c : cases) {
    JsonValue out;
    out.value = "untouched";
    EXPECT_EQ(DecodeValue(c.body, out).text(), c.error) << c.body;
    // ToText prints a string without quotes, so the marker comes back exactly as it was stored if
    // the failed decode left the value alone.
    EXPECT_EQ(out.ToText(), "untouched") << c.body;
    // Every decoder checks the same syntax.
    std::vector<std::string> list;
    // Syntax takes precedence over the kind of value: {"a" 1} is an object, yet the list decoder
    // must report the '1' after the key and not that an object is no list.
    EXPECT_EQ(DecodeStringList(c.body, list).text(), c.error) << c.body;
    file::Catalog catalog;
    bool is_null;
    EXPECT_EQ(DecodeCatalog(c.body, catalog, is_null).text(), c.error) << c.body;
    Map map;
    EXPECT_EQ(DecodeMap(c.body, map).text(), c.error) << c.body;
  }
}

// Exactly one value is read; a top-level number ends where it can no longer go on.
TEST(JsonSyntaxTest, IgnoresWhatFollowsTheValue) {
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"01", "0"},        {"123abc", "123"},    {"1.5.3", "1.5"},  {"-0 1", "-0"},
      {"truex", "true"},  {"null null", "<nil>"}, {"\"a\"\"b\"", "a"}, {"[1]]", "[1]"},
      {"{}x", "map[]"},   {"7\xff", "7"},
  };
  // clang-format on
  for (const auto& [body, text] : cases) {
    // At the top level 01 reads as 0 and the 1 is left over, whereas [01] is an error in the table
    // above, because inside an array a comma or bracket has to follow. The expected texts are
    // ToText's forms: null prints as <nil>, an empty object as map[], and -0 keeps its sign.
    JsonValue out;
    EXPECT_FALSE(DecodeValue(body, out)) << body;
    EXPECT_EQ(out.ToText(), text) << body;
  }
}

TEST(JsonSyntaxTest, BoundsTheNestingDepth) {
  // 1001 is the first depth refused, as the 1000 levels further down are accepted. The brackets
  // are never closed, so a decoder that read on past the limit would report "unexpected EOF"
  // instead.
  for (size_t depth : {1001, 10000, 1000000}) {
    JsonValue out;
    EXPECT_EQ(DecodeValue(std::string(depth, '['), out).text(), "exceeded max depth") << depth;
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    Map map;
    EXPECT_EQ(DecodeMap(objects, map).text(), "exceeded max depth") << depth;
    std::vector<std::string> list;
    // The objects are of the wrong kind for a list element and are merely skipped, but their
    // nesting counts towards the limit all the same.
    EXPECT_EQ(DecodeStringList("[" + objects, list).text(), "exceeded max depth") << depth;
  }
  // The deepest document allowed decodes completely.
  std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  JsonValue out;
  EXPECT_FALSE(DecodeValue(deepest, out));
  // Nested arrays of one element print without separators, so the printed form equals the source
  // text and proves that no level was lost.
  EXPECT_EQ(out.ToText(), deepest);
}

// Escapes are decoded; bytes that are not UTF-8 and unpaired surrogates become U+FFFD,
// one for each byte and each surrogate.
TEST(JsonStringTest, DecodesEscapesAndRepairsUtf8) {
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", kFffd},
      {R"("\ude00x")", kFffd + "x"},
      {R"("\ud83d\u0041")", kFffd + "A"},
      {R"("\ud83d\n")", kFffd + "\n"},
      {R"("\ud83d\ud83d\ude00")", kFffd + "\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xf0\x9f\x98\x80\x7f"},
      {"\"a\xff" "b\"", "a" + kFffd + "b"},
      {"\"\xe2\x82\"", kFffd + kFffd},                   // truncated sequence
      {"\"\xc0\xaf\"", kFffd + kFffd},                   // overlong form
      {"\"\xed\xa0\x80\"", kFffd + kFffd + kFffd},       // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
  };
  // clang-format on
  for (const auto& [body, text] : cases) {
    JsonValue out;
    EXPECT_FALSE(DecodeValue(body, out)) << body;
    // Fatal on purpose: std::get on the next line throws if the value holds another kind.
    ASSERT_TRUE(std::holds_alternative<std::string>(out.value)) << body;
    EXPECT_EQ(std::get<std::string>(out.value), text) << body;
  }
}

// Values as long as a decoder keeps decode whole, however they are written.
TEST(JsonStringTest, DecodesLargeValuesWhole) {
  // Each round decodes to 2 + 4 + 1 = 7 bytes; 585 rounds make 4095 and the final y makes 4096,
  // exactly the bound. The source text is 11118 bytes long, so the bound must be measured on
  // decoded bytes.
  std::string escaped = "\"";
  for (int i = 0; i < 585; ++i) escaped += "\\u00e9\\ud83d\\ude00x";  // 7 bytes each
  escaped += "y\"";
  JsonValue out;
  ASSERT_FALSE(DecodeValue(escaped, out));
  EXPECT_EQ(std::get<std::string>(out.value).size(), 4096u);

  // One digit, 4089 zeros and the six characters of e-4088 make 4096. The value is 10^4089 *
  // 10^-4088 = 10; the digits alone lie far beyond the range of a double, so digits and exponent
  // have to be converted together.
  std::string digits = "[1" + std::string(4089, '0') + "e-4088]";  // a literal of 4096 bytes
  ASSERT_FALSE(DecodeValue(digits, out));
  EXPECT_EQ(out.ToText(), "[10]");
}

// A kept text or number literal of more than 4096 bytes ends the decoding like a syntax
// error (the result untouched), whichever decoder keeps it and however it is written;
// one that is only skipped is read through.
TEST(JsonBoundTest, RefusesKeptValuesPastTheBound) {
  // Takes 4100 bytes in the source, since the escape is six characters for two decoded bytes.
  const std::string at = std::string(4094, 'a') + "\\u00e9";  // 4096 bytes decoded
  // 4097 bytes decoded, the shortest text that is refused.
  const std::string past = at + "b";
  // Together with the loop below, 3000 letters and 1200 newlines: 4200 bytes decoded, with the
  // bound crossed in the middle of a run of escapes.
  std::string escapes = std::string(3000, 'c');
  for (int i = 0; i < 1200; ++i) escapes += "\\n";
  // The same 4096 bytes as `at`, but with the last character written raw instead of escaped.
  // `wider` adds a second one and reaches 4098, so the bound is crossed by a multi-byte character.
  const std::string wide = std::string(4094, 'a') + "\xc3\xa9";
  const std::string wider = std::string(4094, 'a') + "\xc3\xa9\xc3\xa9";
  // 4097 characters, one more than a kept number literal may have.
  const std::string long_number = "1" + std::string(4096, '0');
  const std::string kString = "string longer than 4096 bytes";
  // clang-format off
  const struct {
    std::string what;
    std::string catalog;  // "" for none
    std::string list;
    std::string map;
  } cases[] = {
      {"at the bound",
       R"([{"name":")" + at + R"(","path":")" + at + R"(","id":")" + at + R"("}])",
       R"([")" + at + R"("])", R"({")" + at + R"(":")" + at + R"("})"},
      {"multi-byte at the bound", R"([{"version":")" + wide + R"("}])", R"([")" + wide + R"("])",
       R"({"latest":")" + wide + R"("})"},
      {"a skipped text has no bound",
       R"([{"extra":")" + past + R"(",")" + past + R"(":1,"name":"n"}])", R"([null])",
       R"({"a":[]})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The first row puts texts of exactly 4096 bytes in several catalog fields, a list element, a
    // map name and a map value. The last row puts 4097 bytes in an unknown member's value and in
    // an unknown member's name; the catalog decoder keeps neither, so both must pass.
    file::Catalog catalog;
    bool is_null = false;
    EXPECT_FALSE(DecodeCatalog(c.catalog, catalog, is_null)) << c.what;
    std::vector<std::string> list;
    EXPECT_FALSE(DecodeStringList(c.list, list)) << c.what;
    Map map;
    EXPECT_FALSE(DecodeMap(c.map, map)) << c.what;
  }

  // The rows reach the bound through different catalog fields and different writings: a plain
  // letter after an escape, a raw multi-byte character, a very long run, a number and a run of
  // escapes.
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"([{"name":")" + past + R"("}])", kString},
      {R"([{"path":")" + wider + R"("}])", kString},
      {R"([{"id":")" + std::string(1 << 20, 'x') + R"("}])", kString},
      {R"([{"ts":)" + long_number + "}]", "number longer than 4096 bytes"},
      {R"([{"core":")" + escapes + R"("}])", kString},
  };
  for (const auto& c : refused) {
    // The bodies run to thousands of bytes; the first 12 are enough to show the field's name in a
    // failure message.
    const std::string what = c.body.substr(0, 12);
    file::File untouched;
    untouched.id = "untouched";
    file::Catalog catalog({untouched});
    bool is_null = false;
    EXPECT_EQ(DecodeCatalog(c.body, catalog, is_null).text(), c.error) << what;
    // Still one entry, the marker: the entry being read when the bound was passed is not stored.
    EXPECT_EQ(catalog.size(), 1u) << what;
    // A text past 4096 bytes spans several pieces of 1000, so no single piece exceeds the bound
    // and the length has to be added up across reads.
    PieceSource pieces(c.body, 0, 1000);
    EXPECT_EQ(DecodeCatalog(pieces, catalog, is_null).text(), c.error) << what;
  }
  std::vector<std::string> list = {"untouched"};
  EXPECT_EQ(DecodeStringList(R"([")" + past + R"("])", list).text(), kString);
  EXPECT_EQ(list, std::vector<std::string>{"untouched"});
  Map map;
  // Names are kept by the map decoder, so the bound applies to them just as it does to the value
  // in the next check.
  EXPECT_EQ(DecodeMap(R"({")" + past + R"(":1})", map).text(), kString);
  EXPECT_EQ(DecodeMap(R"({"latest":")" + past + R"("})", map).text(), kString);
}

// A text that never ends is refused once past the bound: little of it is ever read.
TEST(JsonBoundTest, StopsReadingAnEndlessText) {
  class EndlessText : public ByteSource {
   public:
    // Fills the whole buffer on every call and never reports an end, so a decoder that waited for
    // the closing quote would not return. The first call overwrites the front with the ten bytes
    // that open a name; this needs a capacity of at least 10.
    ReadResult Read(char* buffer, size_t capacity) override {
      std::fill(buffer, buffer + capacity, 'n');
      if (handed_out == 0) std::copy_n("[{\"name\":\"", 10, buffer);
      handed_out += capacity;
      return ReadResult{ReadKind::kData, capacity, Error()};
    }
    size_t handed_out = 0;
  } endless;
  file::Catalog catalog;
  bool is_null = false;
  EXPECT_EQ(DecodeCatalog(endless, catalog, is_null).text(), "string longer than 4096 bytes");
  // 2u << 16 is 131072 bytes. The allowance is well above 4096 because data is counted by the
  // buffer capacity offered, not by what is parsed.
  EXPECT_LE(endless.handed_out, 2u << 16);
}

// Builds an expected entry; core, version, size, sha256 and content_fault keep their defaults and
// are set by the caller where a case needs them.
file::File Entry(std::string id, std::string path, std::string name, int64_t ts) {
  file::File entry;
  entry.id = std::move(id);
  entry.path = std::move(path);
  entry.name = std::move(name);
  entry.timestamp = ts;
  return entry;
}

// `entries` is the complete expected catalog, also where `error` is set: the errors in these rows
// concern kinds of values, and after those the result is still stored.
struct CatalogCase {
  std::string body;
  std::vector<file::File> entries;
  std::string error;
};

TEST(JsonCatalogTest, DecodesEntries) {
  file::File full = Entry("0123abcd", "games/extra", "Amstrad_r17.rbf", 1700000000);
  full.core = "Amstrad";
  full.version = "r17";
  // clang-format off
  const CatalogCase cases[] = {
      {"[]", {}, ""},
      {R"([{"id":"0123abcd","path":"games/extra","name":"Amstrad_r17.rbf","core":"Amstrad",
           "version":"r17","ts":1700000000}])",
       {full}, ""},
      {R"([{"ID":"x","Path":"p","NAME":"n","ts":5,"extra":{"id":"no","ts":[]}}])",
       {Entry("x", "p", "n", 5)}, ""},
      {R"([{"name":"a"},{"name":"b"}])", {Entry("", "", "a", 0), Entry("", "", "b", 0)}, ""},
      {R"([null,{"name":"b"}])", {file::File{}, Entry("", "", "b", 0)}, ""},
      {R"([{"id":null,"name":"n","ts":null}])", {Entry("", "", "n", 0)}, ""},
      // Every spelling of a key sets the same field: the later member wins.
      {R"([{"id":"exact","ID":"upper"}])", {Entry("upper", "", "", 0)}, ""},
      {R"([{"ID":"upper","id":"exact","iD":"mixed"}])", {Entry("mixed", "", "", 0)}, ""},
      {R"([{"ID":"upper","id":"exact"}])", {Entry("exact", "", "", 0)}, ""},
      {R"([{"Id":"a","ID":"b"}])", {Entry("b", "", "", 0)}, ""},
      {R"([{"id":"a","id":"b"}])", {Entry("b", "", "", 0)}, ""},
      // A later null leaves the earlier value, under any spelling; so does a later value
      // of the wrong kind, which is reported as well.
      {R"([{"name":"a","name":null}])", {Entry("", "", "a", 0)}, ""},
      {R"([{"id":"a","ID":null,"ts":5,"Ts":null}])", {Entry("a", "", "", 5)}, ""},
      {R"([{"id":"a","ID":7},{"id":"b"}])", {Entry("a", "", "", 0), Entry("b", "", "", 0)},
       "cannot decode number into field id of type string"},
      {R"([{"path":"p","PATH":{"x":1},"Path":[2],"core":"c","core":true}])",
       {[] {
         // Entry has no parameter for core, so this expected value is assembled in place.
         file::File e = Entry("", "p", "", 0);
         e.core = "c";
         return e;
       }()},
       "cannot decode object into field path of type string"},
      {R"([{"ts":5,"TS":1.5,"ts":"6","ts":1e2}])", {Entry("", "", "", 5)},
       "cannot decode number 1.5 into field ts of type int64"},
      {R"([{"ts":5,"ts":99999999999999999999}])", {Entry("", "", "", 5)},
       "cannot decode number 99999999999999999999 into field ts of type int64"},
      {R"([{"TS":7,"ts":8,"Ts":9}])", {Entry("", "", "", 9)}, ""},
      {"[{\"PATH\":\"p\",\"T\xc5\xbf\":3}]", {Entry("", "p", "", 3)}, ""},  // long s folds to s
      {R"([{"i d":"x","idx":"y","\u0069d":"z"}])", {Entry("z", "", "", 0)}, ""},
      {"[{\"" + std::string(100000, 'd') + "\":\"x\",\"id\":\"y\",\"n\":1" +
           std::string(100000, '0') + "}]",
       {Entry("y", "", "", 0)}, ""},
      {R"([{"ts":9223372036854775807},{"ts":-9223372036854775808},{"ts":-0}])",
       {Entry("", "", "", INT64_MAX), Entry("", "", "", INT64_MIN), Entry("", "", "", 0)}, ""},
      // Values of the wrong kind leave their field or element empty; the first is reported.
      {R"([{"name":"a","ts":1.5}])", {Entry("", "", "a", 0)},
       "cannot decode number 1.5 into field ts of type int64"},
      {R"([{"ts":1e3}])", {file::File{}}, "cannot decode number 1e3 into field ts of type int64"},
      {R"([{"ts":9223372036854775808}])", {file::File{}},
       "cannot decode number 9223372036854775808 into field ts of type int64"},
      {R"([{"ts":"5","name":"n"}])", {Entry("", "", "n", 0)},
       "cannot decode string into field ts of type int64"},
      {R"([{"name":5,"path":"p"},{"name":[true]}])", {Entry("", "p", "", 0), file::File{}},
       "cannot decode number into field name of type string"},
      {R"([{"ID":5,"id":"a"}])", {Entry("a", "", "", 0)},
       "cannot decode number into field id of type string"},
      {R"(["x",{"name":"n"},7])", {file::File{}, Entry("", "", "n", 0), file::File{}},
       "cannot decode string into element of type entry"},
      {R"({"name":"n"})", {}, "cannot decode object into list of type entry"},
  };
  // clang-format on
  for (const CatalogCase& c : cases) {
    // Both outputs start with the wrong answer, a marker entry and a true flag, so the decoder has
    // to write each of them and cannot pass by leaving them alone.
    file::Catalog out({Entry("untouched", "", "", 0)});
    bool is_null = true;
    Error err = DecodeCatalog(c.body, out, is_null);
    EXPECT_EQ(err.text(), c.error) << c.body;
    EXPECT_FALSE(is_null) << c.body;
    // Copied into a vector so that the number, order and content of the entries are compared in
    // one step.
    EXPECT_EQ(std::vector<file::File>(out.begin(), out.end()), c.entries) << c.body;
  }
}

// "size" and "sha256" are kept; a value that cannot be used fails its entry alone (its
// content_fault), never the document, and a later good member mends it.
TEST(JsonCatalogTest, KeepsWhatEachFileIs) {
  // The shortest and longest accepted form alike: exactly 64 characters from 0-9 and a-f. Its
  // counterpart below differs in case alone and must be refused.
  const std::string digest(64, 'a');
  const std::string upper(64, 'A');
  // `members` is spliced into the first of two entries and the other fields describe that entry
  // afterwards. `size` is empty both when the member is absent or null and when its value was
  // refused; `fault` tells the two apart. Where both members are bad, their messages are joined by
  // "; ".
  struct ContentCase {
    std::string members;
    std::optional<int64_t> size;
    bool has_digest;
    std::string fault;
  };
  // clang-format off
  const ContentCase cases[] = {
      {R"("size":0)", 0, false, ""},
      {R"("size":9223372036854775807,"sha256":")" + digest + "\"", INT64_MAX, true, ""},
      {R"("size":null,"sha256":null)", std::nullopt, false, ""},
      {R"("SIZE":5,"Sha256":"x")", std::nullopt, false, ""},  // other names are ignored
      {R"("size":1.5)", std::nullopt, false, "the catalog's size 1.5 is not a number of bytes"},
      {R"("size":-1)", std::nullopt, false, "the catalog's size -1 is not a number of bytes"},
      {R"("size":1e3)", std::nullopt, false, "the catalog's size 1e3 is not a number of bytes"},
      {R"("size":"12")", std::nullopt, false, "the catalog's size is not a number of bytes but a string"},
      {R"("size":-1,"size":7)", 7, false, ""},
      {R"("sha256":")" + upper + "\"", std::nullopt, false,
       "the catalog's sha256 \"" + upper.substr(0, 64) + "\" is not 64 lowercase hexadecimal digits"},
      {R"("sha256":"abc")", std::nullopt, false,
       "the catalog's sha256 \"abc\" is not 64 lowercase hexadecimal digits"},
      {R"("sha256":")" + digest + "0\"", std::nullopt, false,
       "the catalog's sha256 \"" + digest + "...\" is not 64 lowercase hexadecimal digits"},
      {R"("sha256":"abc","sha256":")" + digest + "\"", std::nullopt, true, ""},
      {R"("sha256":[1])", std::nullopt, false,
       "the catalog's sha256 is not 64 lowercase hexadecimal digits but an array"},
      {R"("size":-2,"sha256":5)", std::nullopt, false,
       "the catalog's size -2 is not a number of bytes; "
       "the catalog's sha256 is not 64 lowercase hexadecimal digits but a number"},
  };
  // clang-format on
  for (const ContentCase& c : cases) {
    // A digest of 65 characters is quoted in the fault as its first 64 followed by "...", which
    // limits how much of the catalog's text reaches a message. For "size":-1,"size":7 the later
    // value must both set the size and clear the fault left by the first.
    const std::string body = R"([{"name":"n",)" + c.members + R"(},{"name":"next"}])";
    file::Catalog out;
    bool is_null = false;
    // Must succeed even for rows with a fault: the fault travels in the entry, not in the returned
    // Error.
    ASSERT_FALSE(DecodeCatalog(body, out, is_null)) << body;
    ASSERT_EQ(out.size(), 2u) << body;
    const file::File entry = out[0];
    EXPECT_EQ(entry.size, c.size) << body;
    EXPECT_EQ(entry.sha256.has_value(), c.has_digest) << body;
    if (c.has_digest) {
      // Converting the stored digest back to hex checks its content as well, not just that one is
      // present.
      EXPECT_EQ(digest::Sha256Hex(*entry.sha256), digest) << body;
    }
    EXPECT_EQ(entry.content_fault, c.fault) << body;
    EXPECT_EQ(out[1], Entry("", "", "next", 0)) << body;  // the next entry starts afresh
  }
}

// Each entry's digest is its own: nothing read for one entry is carried into the next.
TEST(JsonCatalogTest, EveryEntryKeepsItsOwnDigest) {
  // Two valid digests that differ in every digit, followed by a third entry with an unusable one,
  // so a value left over from a neighbour would show.
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  const std::string body = R"([{"name":"1","sha256":")" + first + R"("},{"name":"2","sha256":")" +
                           second + R"("},{"name":"3","sha256":"c"}])";
  file::Catalog out;
  bool is_null = false;
  ASSERT_FALSE(DecodeCatalog(body, out, is_null));
  ASSERT_EQ(out.size(), 3u);
  // Ends the test before the dereferences below if either digest is missing.
  ASSERT_TRUE(out[0].sha256 && out[1].sha256);
  EXPECT_EQ(digest::Sha256Hex(*out[0].sha256), first);
  EXPECT_EQ(digest::Sha256Hex(*out[1].sha256), second);
  EXPECT_EQ(out[2].content_fault,
            "the catalog's sha256 \"c\" is not 64 lowercase hexadecimal digits");
}

TEST(JsonCatalogTest, NullDocumentIsReportedAndSyntaxErrorsLeaveTheCatalog) {
  file::Catalog out;
  bool is_null = false;
  // A null document is not an error; the flag is what tells it from an empty list, since both
  // leave the catalog empty.
  EXPECT_FALSE(DecodeCatalog(" null ", out, is_null));
  EXPECT_TRUE(is_null);
  EXPECT_TRUE(out.empty());

  // The null document above emptied the catalog, so it needs content again before a failed decode
  // can be seen to preserve it.
  const file::Catalog before({Entry("untouched", "", "", 0)});
  out = before;
  // The first entry is complete when the second one breaks, yet it must not appear in the result:
  // a catalog is stored only once the whole list has been read.
  EXPECT_EQ(DecodeCatalog(R"([{"name":"a"},{"name":}])", out, is_null).text(),
            "invalid character '}' looking for beginning of value");
  // The flag was true from the null document, so the failed decode has reset it even though it
  // left the catalog alone.
  EXPECT_FALSE(is_null);
  EXPECT_EQ(std::vector<file::File>(out.begin(), out.end()),
            std::vector<file::File>(before.begin(), before.end()));
}

TEST(JsonMapTest, HoldsMembersOfEveryKind) {
  Map map;
  ASSERT_FALSE(DecodeMap(R"({"latest":"v0.1.8","n":1,"f":-1.5,"b":true,"z":null,
                             "a":[1,"x",[]],"o":{"k":2,"j":{}},"d":1,"d":2})",
                         map));
  // Nine members are written, but "d" occurs twice and takes one place; its later value, 2, is the
  // one kept.
  EXPECT_EQ(map.size(), 8u);
  EXPECT_EQ(std::get<std::string>(map.at("latest").value), "v0.1.8");
  // Numbers in a generic value are doubles, even when written as integers.
  EXPECT_EQ(std::get<double>(map.at("n").value), 1.0);
  EXPECT_EQ(map.at("f").ToText(), "-1.5");
  EXPECT_EQ(map.at("b").ToText(), "true");
  EXPECT_EQ(map.at("z").ToText(), "<nil>");
  EXPECT_EQ(map.at("a").ToText(), "[1 x []]");
  // Members print in order of their names: k comes first in the source, j in the text.
  EXPECT_EQ(map.at("o").ToText(), "map[j:map[] k:2]");
  EXPECT_EQ(map.at("d").ToText(), "2");
  EXPECT_EQ(map.count("Latest"), 0u);  // names are exact
}

TEST(JsonMapTest, DecodesDocuments) {
  Map map;
  // For a map, null is an empty map without an error; unlike DecodeCatalog, this call has no flag
  // to tell the two apart.
  EXPECT_FALSE(DecodeMap("null", map));
  EXPECT_TRUE(map.empty());

  EXPECT_EQ(DecodeMap(R"(["latest"])", map).text(), "cannot decode array into object of type map");
  EXPECT_TRUE(map.empty());

  // 1e400 is beyond the range of a double, so it is reported and its element becomes null, while
  // the list around it and the later members are still decoded. -1e-400 is too small, which is no
  // error: it becomes negative zero.
  EXPECT_EQ(DecodeMap(R"({"big":[1e400],"small":-1e-400,"x":1})", map).text(),
            "cannot decode number 1e400 into value of type double");
  // Wrapping the map in a value allows the whole content to be checked as one text.
  JsonValue whole{std::make_shared<JsonObject>(map)};
  EXPECT_EQ(whole.ToText(), "map[big:[<nil>] small:-0 x:1]");

  map = {{"kept", JsonValue{true}}};
  // The member "latest" has been read in full when the body ends, but it must not be merged into
  // the map: the old content stays as it was.
  EXPECT_EQ(DecodeMap(R"({"latest":"v1",)", map).text(), "unexpected EOF");
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.count("kept"), 1u);
}

// Numbers print in their shortest exact form; exponents from 21 up and below -4.
TEST(JsonValueTest, PrintsNumbersShortest) {
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"1", "1"},
      {"100", "100"},
      {"1.5", "1.5"},
      {"-2.5", "-2.5"},
      {"0.1", "0.1"},
      {"-0", "-0"},
      {"123456789", "123456789"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"9007199254740993", "9007199254740992"},
  };
  // clang-format on
  for (const auto& [body, text] : cases) {
    // 1e20 prints as 21 digits and 1e21 switches to an exponent; on the small side 0.0001 stays
    // plain and 0.00001 becomes 1e-05, with at least two exponent digits. 9007199254740993 is 2^53
    // + 1, which a double cannot hold, so it comes back as the even neighbour ending in 2. The
    // rows 1.7976931348623157e308 and 5e-324 are the largest finite and the smallest positive
    // double.
    JsonValue out;
    EXPECT_FALSE(DecodeValue(body, out)) << body;
    EXPECT_EQ(out.ToText(), text) << body;
  }
}

}  // namespace
}  // namespace korval::json
