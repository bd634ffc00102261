// One file from the server into one local path under a live progress line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/byte_size.h"  // the byte figures of the progress line
#include "update/transfer.h"
#include "file/catalog.h"

namespace korval::update {

// One set of settings for the transfer and its progress line.
using DownloadOptions = TransferOptions;

struct DownloadResult {
  int64_t bytes = 0;  // bytes complete on success, else 0
  // On success: the body ended by its framing, or the file was found complete; false
  // when only the server closing the connection ended it.
  bool end_known = false;
};

// Runs one transfer under its progress line ("  - Downloading NAME...", redrawn every
// 500 ms, ended by "OK" or the failure lines). On failure the file the transfer found or
// made at the destination (and its marker) is removed, never a directory, and the error
// is returned. An interrupt keeps the
// unfinished file and its marker for the next run.
Error Download(std::string_view display_name, const std::string& destination,
               const std::string& url, DownloadResult& result, const DownloadOptions& options);
// The same with the byte count alone.
Error Download(std::string_view display_name, const std::string& destination,
               const std::string& url, int64_t& bytes, const DownloadOptions& options = {});

// Fetches one catalog entry into the card tree, never creating the root itself; a
// failure shows only on the console and as a count of 0.
int64_t UpdateFile(std::string_view arch, std::string_view root, const file::File& entry);
// The same with the run's settings (the commit batch, the card's device and largest
// file; the boundary is always the root), and the outcome handed back for callers that
// act on success.
Error UpdateFile(std::string_view arch, std::string_view root, const file::File& entry,
                 DownloadOptions options, DownloadResult& result);

// The name a progress line shows for a text: the text itself up to 40 bytes, else "…"
// followed by its last 40 bytes.
std::string TransferDisplayName(std::string_view text);

}  // namespace korval::update
