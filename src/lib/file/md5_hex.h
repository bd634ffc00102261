// MD5 digests written as lowercase hexadecimal: the identifiers of local catalog entries.
#pragma once

#include <string>
#include <string_view>

namespace korval::file {

// The MD5 digest of the bytes of `data` as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view data);

}  // namespace korval::file
