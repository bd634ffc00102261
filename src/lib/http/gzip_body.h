// The body of an answer as the code above the transport reads it: gzip-coded bodies are
// inflated here, with zlib, for every backend (a transport never decodes).
#pragma once

#include <memory>

#include "http/transport.h"

namespace korval::http {

// Whether the answer's body is gzip-coded ("Content-Encoding: gzip", any letter case).
bool IsGzipCoded(const HopResponse& response);

class BodyReader final : public ByteSource {
 public:
  // Reads `response` (which must outlive the reader) as it came, or inflated when
  // `inflate`. An inflated body must end with a complete gzip stream (several members
  // in a row are one body): a body that stops inside one gives "unexpected EOF"; an empty
  // body is an empty body.
  BodyReader(HopResponse& response, bool inflate);
  ~BodyReader() override;
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // As HopResponse::Read: up to min(capacity, HopResponse::kMaxRead) bytes, the end, or
  // an error (which stays).
  ReadResult Read(char* buffer, size_t capacity) override;
  // As HopResponse::Arrived: reading to the end will not wait for the network.
  bool Arrived() const { return response_.Arrived(); }

 private:
  struct Inflater;
  HopResponse& response_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace korval::http
