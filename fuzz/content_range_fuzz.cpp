// Feeds arbitrary Content-Range values to the parser a continued transfer trusts: an
// accepted range is a real one (0 <= first <= last, last below a known total), and the
// same numbers written out plainly parse back to themselves.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fuzz_input.h"
#include "update/transfer_plan.h"

using korval::fuzz::Require;
using korval::update::ContentRange;
using korval::update::ParseContentRange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<ContentRange> range = ParseContentRange(korval::fuzz::Text(data, size));
  if (!range) return 0;
  Require(range->first >= 0 && range->first <= range->last);
  Require(range->total == -1 || (range->total >= 0 && range->last < range->total));

  const std::string total = range->total < 0 ? "*" : std::to_string(range->total);
  const std::optional<ContentRange> again =
      ParseContentRange(fmt::format("bytes {}-{}/{}", range->first, range->last, total));
  Require(again && again->first == range->first && again->last == range->last &&
          again->total == range->total);
  return 0;
}
