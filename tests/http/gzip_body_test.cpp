// The body as the code above the transport reads it: gzip-coded bodies inflated, over
// scripted answers.
#include "http/gzip_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "http/fake_transport.h"

namespace korval::http {
namespace {

using korval::testing::Answer;
using korval::testing::FakeAnswer;

std::string ReadAll(HopResponse& response, bool inflate, Error& error) {
  BodyReader reader(response, inflate);
  std::string out;
  char buffer[HopResponse::kMaxRead];
  for (;;) {
    const HopResponse::ReadResult r = reader.Read(buffer, sizeof buffer);
    if (r.kind == HopResponse::ReadKind::kEnd) return out;
    if (r.kind == HopResponse::ReadKind::kError) {
      error = r.error;
      return out;
    }
    out.append(buffer, r.size);
  }
}

std::string Gzip(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(GzipBodyTest, Table) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>("abcdefgh"[(i * 31 + i / 977) % 8]);
  const std::string zipped = Gzip(big);
  const struct Case {
    const char* what;
    std::string raw;
    std::string read_error;
    std::string want;
    std::string want_error;
  } cases[] = {
      {"whole stream", zipped, "", big, ""},
      {"two members", Gzip("ab") + Gzip("cd"), "", "abcd", ""},
      {"empty body", "", "", "", ""},
      {"cut inside the stream", zipped.substr(0, zipped.size() / 2), "", big, "unexpected EOF"},
      {"trailer missing", zipped.substr(0, zipped.size() - 4), "", big, "unexpected EOF"},
      {"transport cut", zipped.substr(0, 100), "unexpected EOF", big, "unexpected EOF"},
      {"not gzip", "plain text", "", "", "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    FakeAnswer answer = Answer(200, c.raw);
    answer.read_error = c.read_error;
    answer.piece = 777;
    korval::testing::FakeResponse response(answer);
    Error err;
    const std::string got = ReadAll(response, true, err);
    EXPECT_EQ(err.text(), c.want_error) << c.what;
    if (c.want_error.empty()) {
      EXPECT_TRUE(got == c.want) << c.what << ": " << got.size() << " bytes";
    } else {
      EXPECT_TRUE(got == c.want.substr(0, got.size())) << c.what;  // what came is right
    }
  }
}

TEST(GzipBodyTest, CodingIsToldByTheHeader) {
  FakeAnswer answer;
  answer.headers = {{"content-encoding", " GZip"}};
  korval::testing::FakeResponse coded(answer);
  answer.headers = {{"Content-Encoding", "br"}};
  korval::testing::FakeResponse plain(answer);
  EXPECT_TRUE(IsGzipCoded(coded));
  EXPECT_FALSE(IsGzipCoded(plain));
}

}  // namespace
}  // namespace korval::http
