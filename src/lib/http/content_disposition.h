// The file name a transfer into a directory stores its file under.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korval::http {

struct MediaType {
  std::string type;                           // lower case, "type" or "type/subtype"
  std::map<std::string, std::string> params;  // keys in lower case, values decoded
};

// Parses a media type with parameters ("attachment; filename=\"a.bin\""): token values or
// quoted strings, RFC 2231 extended and continued values in UTF-8 or US-ASCII. A repeated
// parameter with a different value, or anything else malformed, gives nullopt.
std::optional<MediaType> ParseMediaType(std::string_view value);

// The name of the file: the "filename" parameter of the Content-Disposition value when
// there is one that parses (without that parameter the name is empty), else the URL
// path. The result is one path element that cannot leave the directory it is joined
// to; otherwise the error "no filename could be determined".
Error DeriveFileName(std::optional<std::string_view> content_disposition, std::string_view url_path,
                     std::string& name);

}  // namespace korval::http
