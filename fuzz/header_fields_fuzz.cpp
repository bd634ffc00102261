// Feeds arbitrary header lines (the input cut at its "\n" bytes) to the header reader, as
// one transport hands them over (a line at a time) and as the other does (a whole block
// after the status line). Both ways give the same fields, with or without line ends;
// no name is empty and no name or value has blanks around it; a field is found by its
// name in any letter case; a Content-Length that cannot be read announces no length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_input.h"
#include "http/transport.h"

namespace {

using korval::fuzz::Require;
using korval::fuzz::UpperAscii;
using korval::http::HeaderFields;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Trimmed(std::string_view text) {
  return text.empty() || (!IsBlank(text.front()) && !IsBlank(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = korval::fuzz::Text(data, size);
  HeaderFields bare, with_crlf;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    bare.AddLine(line);
    with_crlf.AddLine(std::string(line) + "\r\n");
    start = end + 1;
  }
  const HeaderFields block =
      korval::http::ParseHeaderBlock("HTTP/1.1 200 OK\r\n" + std::string(input));
  Require(with_crlf.fields() == bare.fields());
  Require(block.fields() == bare.fields());

  // A length that cannot be read (past 63 bits, say) is never announced.
  if (!korval::http::ContentLengthReadable(bare))
    Require(korval::http::AnnouncedLength(bare) == -1);

  for (const auto& [name, value] : bare.fields()) {
    Require(!name.empty() && Trimmed(name) && Trimmed(value));
    const std::optional<std::string_view> found = bare.Find(UpperAscii(name));
    Require(found && found == bare.Find(korval::text::LowerAscii(name)));
  }
  return 0;
}
