// Text work of the Windows platform file that the Windows tests share with it: the one
// UTF-8 / UTF-16 conversion at the boundary with the system, the system messages' inserts
// and the file-system names that bound a file's size. Only Windows code includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korval::platform {

// UTF-8 to UTF-16 and back; a byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring Wide(std::string_view text);
std::string Utf8(std::wstring_view wide);

// A system message taken without its inserts ("Bad EXE format for %1."), with "%1" filled
// by `first` and "%2" by `second` where given, every other insert dropped, and the spaces
// a dropped insert leaves behind closed up.
std::wstring FillInserts(std::wstring_view message, std::wstring_view first = {},
                         std::wstring_view second = {});

// The largest file of a file system known by the name GetVolumeInformationW gives it:
// 4 GiB - 1 on FAT ("FAT", "FAT12", "FAT16", "FAT32"); nullopt for the rest (exFAT, NTFS,
// unknown names).
std::optional<int64_t> LargestFileOn(std::wstring_view file_system);

}  // namespace korval::platform
