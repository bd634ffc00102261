/*
 * Names markers by appending the file name's MD5 digits to the prefix; the one-argument form
 * supplies its own hasher.
 */
#include "file/partial_marker.h"

namespace korval::file {

std::string PartialMarkerName(std::string_view file_name) {
  Md5Hasher md5;
  return PartialMarkerName(file_name, md5);
}

std::string PartialMarkerName(std::string_view file_name, Md5Hasher& md5) {
  return std::string(kPartialMarkerPrefix).append(md5.Hex(file_name));
}

}  // namespace korval::file
