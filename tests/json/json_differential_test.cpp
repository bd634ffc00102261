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
//
// Where Python's error names a place that our texts name too (a value, an object key
// string, the ":" after a key) and points at a character that cannot begin what was
// looked for, the oracle also writes our "invalid character" text, quoting the character
// by its own rules: Python's str.isprintable is the reference for what shows as itself.
//
// Catalogs: the oracle takes Python's parse of the document (members in order, numbers
// as their literals) and applies the catalog entry's rules to it: keys matched exactly
// first, then without regard to letter case; a later member sets its field anew unless
// its value is null or of the wrong kind, which leaves what the field held; the first
// value of the wrong kind is the error.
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
sys.stdout.reconfigure(encoding='utf-8')

class Pairs(list):
    pass

class Literal(str):
    pass

class Skip(Exception):
    pass

def reject(name):
    raise ValueError(name)

def fix(text):
    return ''.join('\ufffd' if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)

def canon_bytes(b):
    return 's%d:%s' % (len(b), b.hex())

def canon_text(t):
    return canon_bytes(fix(t).encode('utf-8'))

def canon(v):
    if v is None: return 'n'
    if v is True: return 't'
    if v is False: return 'f'
    if isinstance(v, float):
        if math.isinf(v): raise Skip()
        return 'd%016x' % struct.unpack('<Q', struct.pack('<d', v))[0]
    if isinstance(v, str): return canon_text(v)
    if isinstance(v, Pairs):
        members = {}
        for k, x in v: members[fix(k).encode('utf-8')] = x
        return '{' + ','.join(canon_bytes(k) + ':' + canon(members[k]) for k in sorted(members)) + '}'
    return '[' + ','.join(canon(x) for x in v) + ']'

ESCAPES = {'\a': 'a', '\b': 'b', '\f': 'f', '\n': 'n', '\r': 'r', '\t': 't', '\v': 'v'}

# One character of the document as an error text shows it; `c` comes from the
# surrogate-escaped text, where a byte that is not UTF-8 is U+DC80..U+DCFF.
def quote_char(c):
    o = ord(c)
    if 0xDC80 <= o <= 0xDCFF: return "'\\x%02x'" % (o - 0xDC00)
    if c in "'\\": return "'\\" + c + "'"
    if c in ESCAPES: return "'\\" + ESCAPES[c] + "'"
    if c.isprintable(): return "'" + c + "'"
    if o < 0x80: return "'\\x%02x'" % o
    if o < 0x10000: return "'\\u%04x'" % o
    return "'\\U%08x'" % o

PLACES = {
    'Expecting value': ('looking for beginning of value', '"-0123456789tfn[{'),
    'Expecting property name enclosed in double quotes':
        ('looking for beginning of object key string', '"'),
    "Expecting ':' delimiter": ('after object key', ':'),
}

def error_verdict(err, raw):
    place = PLACES.get(err.msg)
    if place is None or err.pos >= len(err.doc) or err.doc[err.pos] in place[1]:
        return 'err'
    c = raw.decode('utf-8', 'surrogateescape')[err.pos]
    return 'err invalid character %s %s' % (quote_char(c), place[0])

KEYS = ['id', 'path', 'name', 'core', 'version', 'ts']

def match_key(name):
    if name in KEYS: return name
    for key in KEYS:
        if len(name) == len(key) and all(
                c.lower() == k or (k == 's' and c == '\u017f') for c, k in zip(name, key)):
            return key
    return None

def kind(v):
    if v is None: return 'null'
    if isinstance(v, bool): return 'boolean'
    if isinstance(v, Literal): return 'number'
    if isinstance(v, str): return 'string'
    if isinstance(v, Pairs): return 'object'
    return 'array'

def catalog_verdict(v):
    first = []
    def note(text):
        if not first: first.append(text)
    if v is None: return 'null|'
    if kind(v) != 'array':
        note('cannot decode %s into list of type entry' % kind(v))
        v = []
    entries = []
    for element in v:
        entry = {key: '' for key in KEYS}
        entry['ts'] = 0
        if kind(element) == 'object':
            for name, x in element:
                key = match_key(name)
                if key is None or x is None: continue
                if key != 'ts' and kind(x) == 'string':
                    entry[key] = x
                elif key == 'ts' and kind(x) == 'number' and not any(c in x for c in '.eE') \
                        and -2**63 <= int(x) < 2**63:
                    entry[key] = int(x)
                elif key == 'ts' and kind(x) == 'number':
                    note('cannot decode number %s into field ts of type int64' % x)
                else:
                    note('cannot decode %s into field %s of type %s' %
                         (kind(x), key, 'int64' if key == 'ts' else 'string'))
        elif element is not None:
            note('cannot decode %s into element of type entry' % kind(element))
        entries.append('/'.join(canon_text(entry[key]) for key in KEYS[:5]) + '/%d' % entry['ts'])
    return ';'.join(entries) + '|' + (first[0] if first else '')

folder, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if mode == 'catalog':
    decoder = json.JSONDecoder(object_pairs_hook=Pairs, parse_int=Literal, parse_float=Literal,
                               parse_constant=reject)
else:
    decoder = json.JSONDecoder(object_pairs_hook=Pairs, parse_int=float, parse_constant=reject)
for i in range(count):
    with open(os.path.join(folder, '%05d.json' % i), 'rb') as f:
        raw = f.read()
    text = raw.decode('utf-8', 'onebyte')
    start = len(text) - len(text.lstrip(' \t\n\r'))
    try:
        value, end = decoder.raw_decode(text, start)
    except RecursionError:
        print('skip'); continue
    except json.JSONDecodeError as err:
        print(error_verdict(err, raw)); continue
    except ValueError:
        print('err'); continue
    if text[start] in '-0123456789' and text[end:end + 1] in ('.', 'e', 'E'):
        print('skip'); continue
    try:
        print('ok ' + (catalog_verdict(value) if mode == 'catalog' else canon(value)))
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
  if (err) return "err " + err.text();
  std::string out = "ok ";
  AppendCanon(out, value);
  return out;
}

// The same for a catalog: the entries (texts canonical, fields in order, "/" between
// them, ";" between entries) and the mismatch, or "null" for the literal null.
std::string CatalogVerdict(const std::string& body) {
  file::Catalog catalog;
  bool is_null = false;
  Error err = DecodeCatalog(body, catalog, is_null);
  if (err && !err.text().starts_with("cannot decode")) return "err " + err.text();
  std::string out = "ok ";
  if (is_null) out += "null";
  bool first = true;
  for (const file::File& entry : catalog) {
    if (!first) out += ';';
    first = false;
    for (const std::string* field :
         {&entry.id, &entry.path, &entry.name, &entry.core, &entry.version}) {
      AppendCanon(out, *field);
      out += '/';
    }
    out += fmt::format("{}", entry.timestamp);
  }
  return out + "|" + err.text();
}

// clang-format off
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
    "[\xe2\x80\xa8]", "{\"a\"\xc2\xa0:1}", "{\xf3\xa0\x80\x81}", "[1,\xee\x80\x80]", "[\xc3\xa9]",
    "{\"a\":\x7f}", "\xf0\x9f\x98\x80", "{\"a\"\xff}", "[\xef\xbb\xbf" "1]", "{1}", "{\"a\" 1}",
};
// clang-format on

// Catalog documents written out: repeated members under every spelling, with later
// values that are null or of the wrong kind.
const std::vector<std::string> kCatalogsHandWritten = {
    R"([{"id":"a","ID":null}])",
    R"([{"id":"a","ID":5,"Id":"b","iD":[]}])",
    R"([{"ts":5,"TS":null,"Ts":1.5,"ts":"6"},{"ts":7,"ts":9223372036854775808}])",
    R"([{"name":"n","NAME":{"a":1},"path":"p","PATH":true}])",
    R"([null,"x",3,{"core":"c"}])",
    R"({"id":"a"})",
    "null",
    "\"x\"",
    R"([{"\u0069d":"x","id":null,"i\u0064":"y"}])",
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

  // A catalog: mostly entries, whose members take the entry's keys under several
  // spellings (some of them more than once) and values of every kind.
  std::string Catalog() {
    static const std::string kKeys[] = {"id",
                                        "ID",
                                        "Id",
                                        "\\u0069d",
                                        "path",
                                        "PATH",
                                        "Path",
                                        "name",
                                        "NAME",
                                        "core",
                                        "Core",
                                        "version",
                                        "VERSION",
                                        "ts",
                                        "TS",
                                        "T\xc5\xbf",
                                        "extra",
                                        "i d",
                                        "idx",
                                        "\xc4\xb1"
                                        "d"};
    static const std::string kValues[] = {"\"a\"",
                                          "\"b\\u00e9\"",
                                          "\"\"",
                                          "null",
                                          "null",
                                          "5",
                                          "-0",
                                          "1.5",
                                          "1e3",
                                          "true",
                                          "[1]",
                                          "{\"id\":\"x\"}",
                                          "9223372036854775807",
                                          "-9223372036854775808",
                                          "9223372036854775808"};
    if (Pick(12) == 0) return Value(3);
    std::string out = "[";
    for (unsigned n = Pick(5), i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      if (Pick(8) == 0) {
        out += Value(3);
        continue;
      }
      out += "{";
      for (unsigned m = Pick(7), j = 0; j < m; ++j) {
        if (j > 0) out += ",";
        out += Space() + "\"" + OneOf(kKeys) + "\":" + OneOf(kValues);
      }
      out += "}";
    }
    out += "]";
    if (Pick(4) == 0) Mutate(out);
    return out;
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
        "a",       "Zz",       " ",        "neo",
        "\\n",     "\\\"",     "\\\\",     "\\/",
        "\\t",     "\\u00e9",  "\\u0000",  "\\uD83D\\uDE00",
        "\\ud800", "\\udc00x", "\xc3\xa9", "\xf0\x9f\x98\x80",
        "\xff",    "\xe2\x82", "\x7f",     "'",
        "[]{}:,",
    };
    std::string text = "\"";
    for (unsigned n = Pick(5); n > 0; --n) text += OneOf(kPieces);
    return text + "\"";
  }

  std::string Value(int depth) {
    switch (Pick(depth >= 3 ? 6 : 8)) {
      case 0:
      case 1: return String();
      case 2:
      case 3: return Number();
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
    static const std::string kBytes[] = {
        "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "0", "1", "-", ".", "e", "E", "+", "t", "n",
        "u", "x", "\0"s, "\x1f", "\x80", "\xff", "\xc3", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80",
        // Characters that do not show: a byte-order mark, a zero-width space, a line
        // separator, a no-break space, a C1 control, private use, a tag character.
        "\xef\xbb\xbf", "\xe2\x80\x8b", "\xe2\x80\xa8", "\xc2\xa0", "\xc2\x85", "\xee\x80\x80",
        "\xf3\xa0\x80\x81"};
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

// The oracle's verdicts on a corpus, one per document; `mode` is "value" or "catalog".
std::vector<std::string> RunOracle(const std::vector<std::string>& corpus, std::string_view mode) {
  std::vector<std::string> lines;
  TempDir dir;
  if (dir.path().empty()) return lines;
  std::ofstream(dir.path() / "oracle.py") << kOracle;
  for (size_t i = 0; i < corpus.size(); ++i) {
    std::ofstream(dir.path() / fmt::format("{:05}.json", i), std::ios::binary) << corpus[i];
  }
  std::string command =
      fmt::format("'{}' '{}' '{}' {} {}", KORVAL_PYTHON, (dir.path() / "oracle.py").string(),
                  dir.path().string(), corpus.size(), mode);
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

struct Tally {
  int accepted = 0;
  int rejected = 0;
  int described = 0;   // rejected with the text of the error compared
  int mismatched = 0;  // accepted with a value of the wrong kind reported
};

// Requires our verdict on each document to be the oracle's. Where the oracle says only
// "err", the text of our error is not compared.
template <typename Verdict>
Tally Compare(const std::vector<std::string>& corpus, std::string_view mode, Verdict verdict) {
  Tally tally;
  const std::vector<std::string> expected = RunOracle(corpus, mode);
  EXPECT_EQ(expected.size(), corpus.size()) << "the Python oracle did not run through";
  if (expected.size() != corpus.size()) return tally;
  for (size_t i = 0; i < corpus.size(); ++i) {
    if (expected[i] == "skip") continue;
    std::string ours = verdict(corpus[i]);
    if (expected[i] == "err" && ours.starts_with("err ")) ours = "err";
    EXPECT_EQ(ours, expected[i]) << "document " << i << ": " << Quote(corpus[i]);
    if (expected[i].starts_with("err")) {
      ++tally.rejected;
      if (expected[i] != "err") ++tally.described;
    } else {
      ++tally.accepted;
      if (!expected[i].ends_with("|") && mode == "catalog") ++tally.mismatched;
    }
  }
  return tally;
}

TEST(JsonDifferentialTest, AgreesWithPythonOnVerdictsAndValues) {
  std::vector<std::string> corpus = kHandWritten;
  Generator generator;
  for (int i = 0; i < 800; ++i) corpus.push_back(generator.Document());
  const Tally tally = Compare(corpus, "value", Verdict);
  // The corpus must exercise both sides, or the comparison says little.
  EXPECT_GT(tally.accepted, 200);
  EXPECT_GT(tally.rejected, 200);
  EXPECT_GT(tally.described, 100);
}

TEST(JsonDifferentialTest, AgreesWithTheEntryRulesOnCatalogs) {
  std::vector<std::string> corpus = kCatalogsHandWritten;
  Generator generator;
  for (int i = 0; i < 800; ++i) corpus.push_back(generator.Catalog());
  const Tally tally = Compare(corpus, "catalog", CatalogVerdict);
  EXPECT_GT(tally.accepted, 400);
  EXPECT_GT(tally.mismatched, 200);
  EXPECT_GT(tally.rejected, 50);
}

}  // namespace
}  // namespace korval::json
