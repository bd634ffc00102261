// Decodes a corpus of valid and broken documents with our decoder and with Python's json
// module, and requires the same verdicts and the same values.
//
// Known, intended differences, which the oracle script accounts for:
// - We read one value and ignore what follows; Python is asked for the same through
//   raw_decode. A top-level number followed by "." or "e" is skipped: Python takes the
//   longest valid prefix ("1." is 1), we reject the broken number.
// - Bytes that are not UTF-8 become U+FFFD, one per byte: Python gets the document
//   decoded that way. Unpaired surrogates become U+FFFD: Python keeps them, so the
//   oracle replaces them before comparing.
// - NaN and Infinity are not JSON: Python is told to reject them. Numbers too large for
//   a double are a mismatch here and infinity in Python: skipped.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korval::json {
namespace {

using namespace std::string_literals;

constexpr const char* kOracle = R"PY(
import codecs, json, math, os, struct, sys

codecs.register_error('onebyte', lambda e: ('\ufffd', e.start + 1))

class Pairs(list):
    pass

class Skip(Exception):
    pass

def reject(name):
    raise ValueError(name)

def fix(text):
    return ''.join('\ufffd' if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)

def canon_bytes(b):
    return 's%d:%s' % (len(b), b.hex())

def canon(v):
    if v is None: return 'n'
    if v is True: return 't'
    if v is False: return 'f'
    if isinstance(v, float):
        if math.isinf(v): raise Skip()
        return 'd%016x' % struct.unpack('<Q', struct.pack('<d', v))[0]
    if isinstance(v, str): return canon_bytes(fix(v).encode('utf-8'))
    if isinstance(v, Pairs):
        members = {}
        for k, x in v: members[fix(k).encode('utf-8')] = x
        return '{' + ','.join(canon_bytes(k) + ':' + canon(members[k]) for k in sorted(members)) + '}'
    return '[' + ','.join(canon(x) for x in v) + ']'

decoder = json.JSONDecoder(object_pairs_hook=Pairs, parse_int=float, parse_constant=reject)
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open(os.path.join(folder, '%05d.json' % i), 'rb') as f:
        text = f.read().decode('utf-8', 'onebyte')
    start = len(text) - len(text.lstrip(' \t\n\r'))
    try:
        value, end = decoder.raw_decode(text, start)
    except RecursionError:
        print('skip'); continue
    except ValueError:
        print('err'); continue
    if text[start] in '-0123456789' and text[end:end + 1] in ('.', 'e', 'E'):
        print('skip'); continue
    try:
        print('ok ' + canon(value))
    except Skip:
        print('skip')
)PY";

void AppendCanon(std::string& out, const std::string& text) {
  out += fmt::format("s{}:", text.size());
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
}

void AppendCanon(std::string& out, const JsonValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += 'n'; }
    void operator()(bool flag) { out += flag ? 't' : 'f'; }
    void operator()(double number) {
      uint64_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      out += fmt::format("d{:016x}", bits);
    }
    void operator()(const std::string& text) { AppendCanon(out, text); }
    void operator()(const std::shared_ptr<JsonArray>& array) {
      out += '[';
      for (size_t i = 0; i < array->size(); ++i) {
        if (i > 0) out += ',';
        AppendCanon(out, (*array)[i]);
      }
      out += ']';
    }
    void operator()(const std::shared_ptr<JsonObject>& object) {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : *object) {
        if (!first) out += ',';
        first = false;
        AppendCanon(out, name);
        out += ':';
        AppendCanon(out, member);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, value.value);
}

// What our decoder says about a document, in the oracle's words.
std::string Verdict(const std::string& body) {
  JsonValue value;
  Error err = DecodeValue(body, value);
  if (err && err.text().starts_with("cannot decode")) return "mismatch " + err.text();
  if (err) return "err";
  std::string out = "ok ";
  AppendCanon(out, value);
  return out;
}

const std::vector<std::string> kHandWritten = {
    "", "  ", "{}", "[]", " [1] ", "[[[]]]", "null", "true", "false", "\"\"", "0", "-0",
    R"({"a":{"b":[1,2,{"c":null}]},"d":"e"})",
    R"([-0, 0, -0.0, 1E+2, 1e-2, 0.1e1, 12.5e-3])",
    R"([1.7976931348623157e308, 2.2250738585072014e-308, 4.9e-324, 1e-400])",
    R"([123456789012345678901234567890, 9007199254740993, -9223372036854775809])",
    R"(["\u0000", "\u001f", "\/\\\"\b\f\n\r\t", "\u00E9\u20ac"])",
    R"(["\ud800\udc00", "\udc00\ud800", "\ud800", "\ud800\ud800\udfff", "\ud800x"])",
    R"({"a":1,"a":2})", R"({"\u0061":1,"a":2})", R"({"b":1,"a":2,"":3})",
    "[\"\x7f\"]", "[\"\xc3\xa9\xf0\x9f\x98\x80\"]", "[\"\xff\xfe\"]", "[\"\xf0\x9f\x98\"]",
    "[\"\xed\xa0\x80\"]", "\xef\xbb\xbf[]", "[\"a\"] trailing", "{\"a\":1}{", "1 2", "01",
    "[1,]", "[,1]", "{\"a\" : 1 , }", "{,}", "[\"\t\"]", "[tru]", "[true false]", "NaN",
    "[Infinity]", "[-Infinity]", "[.5]", "[5.]", "[+1]", "[0x10]", "[00]", "[-01]",
    "[\"a\\u00\"]", "[\"\\a\"]", "[\"\\U0041\"]", "{\"a\"}", "{\"a\":}", "{1:1}", "[1e]",
    "[1e+]", "\"abc", "[\"\\", "\0"s, "[\0]"s, "[\"\0\"]"s, " \n\r\t[\n1\r,\t2 ]",
};

// Valid documents built at random, some of them damaged afterwards.
class Generator {
 public:
  std::string Document() {
    std::string doc = Space() + (Pick(5) == 0 ? Value(3) : Container(0)) + Space();
    if (Pick(2) == 0) {
      for (unsigned n = 1 + Pick(3); n > 0; --n) Mutate(doc);
    }
    return doc;
  }

 private:
  unsigned Pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  template <size_t N>
  std::string OneOf(const std::string (&choices)[N]) {
    return choices[Pick(N)];
  }

  std::string Space() {
    static const std::string kSpaces[] = {"", "", " ", "\n", "\t ", "\r\n  "};
    return OneOf(kSpaces);
  }

  std::string Digits(unsigned max) {
    std::string digits(1, static_cast<char>('0' + Pick(10)));
    for (unsigned n = Pick(max); n > 0; --n) digits += static_cast<char>('0' + Pick(10));
    return digits;
  }

  std::string Number() {
    std::string number = Pick(3) == 0 ? "-" : "";
    std::string integer = Digits(Pick(4) == 0 ? 25 : 4);
    number += integer[0] == '0' ? "0" : integer;
    if (Pick(3) == 0) number += "." + Digits(8);
    if (Pick(4) == 0) {
      static const std::string kMarks[] = {"e", "E", "e+", "e-", "E-"};
      number += OneOf(kMarks) + Digits(1);
    }
    return number;
  }

  std::string String() {
    static const std::string kPieces[] = {
        "a", "Zz", " ", "neo", "\\n", "\\\"", "\\\\", "\\/", "\\t", "\\u00e9", "\\u0000",
        "\\uD83D\\uDE00", "\\ud800", "\\udc00x", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff",
        "\xe2\x82", "\x7f", "'", "[]{}:,",
    };
    std::string text = "\"";
    for (unsigned n = Pick(5); n > 0; --n) text += OneOf(kPieces);
    return text + "\"";
  }

  std::string Value(int depth) {
    switch (Pick(depth >= 3 ? 6 : 8)) {
      case 0: case 1: return String();
      case 2: case 3: return Number();
      case 4: return Pick(2) ? "true" : "false";
      case 5: return "null";
      default: return Container(depth);
    }
  }

  std::string Container(int depth) {
    bool object = Pick(2) == 0;
    std::string out = object ? "{" : "[";
    for (unsigned n = Pick(5), i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      out += Space();
      if (object) out += String() + Space() + ":" + Space();
      out += Value(depth + 1) + Space();
    }
    return out + (object ? "}" : "]");
  }

  void Mutate(std::string& doc) {
    static const std::string kBytes[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", " ", "0",
                                         "1", "-", ".", "e", "E", "+", "t", "n", "u", "x",
                                         "\0"s, "\x1f", "\x80", "\xff", "\xc3"};
    if (doc.empty()) return;
    size_t at = Pick(static_cast<unsigned>(doc.size()));
    switch (Pick(5)) {
      case 0: doc.erase(at, 1); break;
      case 1: doc.insert(at, OneOf(kBytes)); break;
      case 2: doc.replace(at, 1, OneOf(kBytes)); break;
      case 3: doc.resize(at); break;
      default: doc.insert(at, doc.substr(at, 1 + Pick(8))); break;
    }
  }

  std::mt19937 rng_{20240601};
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "json-diff-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<std::string> RunOracle(const std::filesystem::path& dir, size_t count) {
  std::string command = fmt::format("'{}' '{}' '{}' {}", KORVAL_PYTHON,
                                    (dir / "oracle.py").string(), dir.string(), count);
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  pclose(pipe);
  return lines;
}

TEST(JsonDifferentialTest, AgreesWithPythonOnVerdictsAndValues) {
  std::vector<std::string> corpus = kHandWritten;
  Generator generator;
  for (int i = 0; i < 800; ++i) corpus.push_back(generator.Document());

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() / "oracle.py") << kOracle;
  for (size_t i = 0; i < corpus.size(); ++i) {
    std::ofstream(dir.path() / fmt::format("{:05}.json", i), std::ios::binary) << corpus[i];
  }
  std::vector<std::string> expected = RunOracle(dir.path(), corpus.size());
  ASSERT_EQ(expected.size(), corpus.size()) << "the Python oracle did not run through";

  int accepted = 0, rejected = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    if (expected[i] == "skip") continue;
    std::string ours = Verdict(corpus[i]);
    EXPECT_EQ(ours, expected[i]) << "document " << i << ": " << Quote(corpus[i]);
    (expected[i] == "err" ? rejected : accepted)++;
  }
  // The corpus must exercise both sides, or the comparison says little.
  EXPECT_GT(accepted, 200);
  EXPECT_GT(rejected, 200);
}

}  // namespace
}  // namespace korval::json
