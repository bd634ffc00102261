// A body read in pieces as it arrives: the document decoders take their bytes from one,
// and HTTP hands out answers' bodies as one, so that a body never has to be held whole.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace korval {

class ByteSource {
 public:
  enum class ReadKind { kData, kEnd, kError };
  struct ReadResult {
    ReadKind kind = ReadKind::kEnd;
    size_t size = 0;  // bytes placed in the buffer (kData)
    Error error;      // kError: why the body broke off
  };
  virtual ~ByteSource() = default;
  // Places up to `capacity` bytes (capacity > 0) into `buffer`.
  virtual ReadResult Read(char* buffer, size_t capacity) = 0;
};

}  // namespace korval
