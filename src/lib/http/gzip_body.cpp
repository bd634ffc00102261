/*
 * Presents a response body as plain bytes, either passed straight through or inflated with zlib.
 * The inflating path refills a fixed input buffer from the response, runs inflate into the
 * caller's buffer and loops until there is output, an end or an error. That last outcome is stored
 * in the Inflater and repeated on later reads.
 */
#include "http/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "base/text.h"

namespace korval::http {

using ReadKind = ByteSource::ReadKind;
using ReadResult = ByteSource::ReadResult;

bool IsGzipCoded(const HopResponse& response) {
  const std::optional<std::string_view> coding = response.headers.Find("Content-Encoding");
  return coding && text::EqualsIgnoringCase(text::TrimBlanks(*coding), "gzip");
}

struct BodyReader::Inflater {
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // wrapper.
  Inflater() { ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }

  z_stream stream{};
  bool ready = false;
  char input[HopResponse::kMaxRead];
  bool input_ended = false;  // the raw body has ended
  bool any_input = false;
  bool member_ended = false;        // the latest gzip member is complete
  std::optional<ReadResult> final;  // the end or the error, once reached
};

BodyReader::BodyReader(HopResponse& response, bool inflate) : response_(response) {
  if (inflate) inflater_ = std::make_unique<Inflater>();
}

BodyReader::~BodyReader() = default;

ReadResult BodyReader::Read(char* buffer, size_t capacity) {
  if (!inflater_) return response_.Read(buffer, capacity);
  Inflater& z = *inflater_;
  if (z.final) return *z.final;
  if (!z.ready) return *(z.final = ReadResult{ReadKind::kError, 0, Error("gzip: out of memory")});
  capacity = std::min(capacity, HopResponse::kMaxRead);
  for (;;) {
    // Refilled only when used up, because next_in points into z.input and a new read overwrites
    // it.
    if (z.stream.avail_in == 0 && !z.input_ended) {
      const ReadResult raw = response_.Read(z.input, sizeof z.input);
      if (raw.kind == ReadKind::kError) return *(z.final = raw);
      if (raw.kind == ReadKind::kEnd) {
        z.input_ended = true;
      } else {
        z.stream.next_in = reinterpret_cast<Bytef*>(z.input);
        z.stream.avail_in = static_cast<uInt>(raw.size);
        z.any_input = z.any_input || raw.size > 0;
      }
    }
    if (z.stream.avail_in == 0 && z.input_ended) {
      // The raw end is a proper end only between members or when no byte ever came; inside a
      // member it is a truncation.
      if (!z.any_input || z.member_ended)
        return *(z.final = ReadResult{ReadKind::kEnd, 0, Error()});
      return *(z.final = ReadResult{ReadKind::kError, 0, Error("unexpected EOF")});
    }
    if (z.stream.avail_in == 0) continue;
    // The reset waits until more input is at hand, so member_ended is still set if the body stops
    // right after a member.
    if (z.member_ended) {  // another member follows
      inflateReset(&z.stream);
      z.member_ended = false;
    }
    z.stream.next_out = reinterpret_cast<Bytef*>(buffer);
    z.stream.avail_out = static_cast<uInt>(capacity);
    // Z_BUF_ERROR only means that no progress was possible, so the loop goes on and fetches more
    // input.
    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    const size_t produced = capacity - z.stream.avail_out;
    if (rc == Z_STREAM_END) {
      z.member_ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      const std::string cause = z.stream.msg != nullptr ? z.stream.msg : "invalid data";
      return *(z.final = ReadResult{ReadKind::kError, 0, Error("gzip: " + cause)});
    }
    // Input such as a bare gzip header yields no output; looping on keeps a kData result from
    // being empty.
    if (produced > 0) return ReadResult{ReadKind::kData, produced, Error()};
  }
}

}  // namespace korval::http
