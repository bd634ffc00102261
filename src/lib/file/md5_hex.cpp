// The system-neutral half of md5_hex.h; the digest itself comes from md5_hex_<system>.cpp.
#include "file/md5_hex.h"

namespace korval::file {

std::string Md5Hex(std::string_view data) { return Md5Hasher().Hex(data); }

}  // namespace korval::file
