// One file from the server into one local path under a live progress line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/byte_size.h"  // the byte figures of the progress line
#include "file/catalog.h"

namespace korval::client {

struct DownloadOptions {
  // Refuse any request, redirects included, that is not HTTPS.
  bool https_only = false;
};

// Runs one transfer under its progress line ("  - Downloading NAME...", redrawn every
// 500 ms, ended by "OK" or the failure lines). On success `bytes` is bytes complete; on
// failure the destination path is removed, `bytes` is 0 and the error is returned.
Error Download(std::string_view display_name, const std::string& destination,
               const std::string& url, int64_t& bytes, DownloadOptions options = {});

// Fetches one catalog entry into the card tree; a failure shows only on the console and
// as a count of 0.
int64_t UpdateFile(std::string_view arch, std::string_view root, const file::File& entry);
// The same, handing the transfer's error back for callers that act on success.
int64_t UpdateFile(std::string_view arch, std::string_view root, const file::File& entry,
                   Error& error);

// The name a progress line shows for a text: the text itself up to 40 bytes, else "…"
// followed by its last 40 bytes.
std::string TransferDisplayName(std::string_view text);

}  // namespace korval::client
