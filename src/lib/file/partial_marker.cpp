#include "file/partial_marker.h"

#include "file/md5_hex.h"

namespace korval::file {

std::string PartialMarkerName(std::string_view file_name) {
  return std::string(kPartialMarkerPrefix) + Md5Hex(file_name);
}

}  // namespace korval::file
