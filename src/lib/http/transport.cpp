/*
 * Turns the header lines of an answer into fields, then derives from them how its body ends and
 * how long it is. Lines must arrive in order, since a folded one is appended to the field added
 * last. BodyEndOf asks for the announced length only after method, status, version and transfer
 * codings have left the end open. The views that Find and ContentLengthMembers return point into
 * the HeaderFields passed in, so it must outlive them unchanged.
 */
#include "http/transport.h"

#include <utility>

#include "base/text.h"

namespace korval::http {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The members of a header list ("a, b,c"), blanks around each removed, empty ones
// skipped; `each` is called for every member in order.
template <typename Each>
void ForEachListMember(std::string_view list, Each each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view member = text::TrimBlanks(list.substr(0, comma));
    if (!member.empty()) each(member);
    // Leaves before the next line, where npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The length one "Content-Length" member states; nullopt when it states none.
std::optional<int64_t> MemberLength(std::string_view member) {
  const std::optional<uint64_t> number = text::DecimalNumber(member);
  // Checked before the cast: 9223372036854775808 would turn negative, and callers read a negative
  // length as none.
  if (!number || *number > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(*number);
}

}  // namespace

void HeaderFields::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::AddLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // Tested before the colon is looked for, so a folded " a: b" extends the previous value instead
  // of starting a field.
  if (IsBlank(line.front())) {
    if (fields_.empty()) return;  // a continuation of nothing
    const std::string_view more = text::TrimBlanks(line);
    if (more.empty()) return;
    std::string& continued = fields_.back().second;
    if (!continued.empty()) continued.push_back(' ');
    continued.append(more);
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = text::TrimBlanks(line.substr(0, colon));
  if (name.empty()) return;
  Add(std::string(name), std::string(text::TrimBlanks(line.substr(colon + 1))));
}

std::optional<std::string_view> HeaderFields::Find(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (text::EqualsIgnoringCase(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

HeaderFields ParseHeaderBlock(std::string_view block) {
  HeaderFields fields;
  size_t start = block.find('\n');  // past the status line
  // After a final line end, start equals the block's size; substr then yields an empty line, which
  // AddLine ignores. A block without '\n' gives no fields.
  while (start != std::string_view::npos) {
    ++start;
    const size_t end = block.find('\n', start);
    fields.AddLine(block.substr(start, end == std::string_view::npos ? end : end - start));
    start = end;
  }
  return fields;
}

BodyEnd BodyEndOf(std::string_view method, int status, HttpVersion version,
                  const HeaderFields& headers) {
  // Comes first because an answer to HEAD may state the length of a body that is not sent.
  if (method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304) {
    return BodyEnd::kNoBody;
  }
  if (version == HttpVersion::k2 || version == HttpVersion::k3) return BodyEnd::kStreamEnd;
  bool coded = false;
  std::string_view last_coding;
  for (const auto& [name, value] : headers.fields()) {
    if (!text::EqualsIgnoringCase(name, "Transfer-Encoding")) continue;
    coded = true;
    // Each member overwrites the last, across fields too: "gzip" then "chunked" ends as chunked,
    // while "chunked, gzip" ends with the connection.
    ForEachListMember(value, [&](std::string_view coding) { last_coding = coding; });
  }
  // A coded body that is not chunked last ends with the connection, whatever its length
  // says (RFC 9112, 6.3).
  if (coded) {
    return text::EqualsIgnoringCase(last_coding, "chunked") ? BodyEnd::kLastChunk
                                                            : BodyEnd::kConnectionClose;
  }
  // Zero is a real length, so only -1 falls through to the connection's close.
  return AnnouncedLength(headers) >= 0 ? BodyEnd::kLength : BodyEnd::kConnectionClose;
}

std::vector<std::string_view> ContentLengthMembers(const HeaderFields& headers) {
  std::vector<std::string_view> members;
  for (const auto& [name, value] : headers.fields()) {
    if (!text::EqualsIgnoringCase(name, "Content-Length")) continue;
    std::string_view rest = value;
    // Unlike ForEachListMember, this keeps empty members: "42,,42" gives "42", "" and "42".
    for (;;) {
      const size_t comma = rest.find(',');
      members.push_back(text::TrimBlanks(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return members;
}

bool ContentLengthReadable(const HeaderFields& headers) {
  for (std::string_view member : ContentLengthMembers(headers)) {
    // Members are judged singly, so "42, 43" passes here although AnnouncedLength returns -1 for
    // it.
    if (!member.empty() && !MemberLength(member)) return false;
  }
  return true;
}

int64_t AnnouncedLength(const HeaderFields& headers) {
  if (headers.Find("Transfer-Encoding")) return -1;
  std::optional<int64_t> length;
  for (std::string_view member : ContentLengthMembers(headers)) {
    if (member.empty()) continue;
    const std::optional<int64_t> number = MemberLength(member);
    // Compares with the previous number: "42, 42" gives 42.
    if (!number || (length && *number != *length)) return -1;
    length = number;
  }
  return length.value_or(-1);
}

}  // namespace korval::http
