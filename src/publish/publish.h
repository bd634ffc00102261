// The publisher: turns a folder into the static tree an update server serves as it stands
// (any web server, object store or CDN), and publishes updater releases into it.
//
// Tree layout, below TREE:
//   api/arch                    JSON list of the published architectures
//   api/files/catalog/ARCH      JSON array of catalog entries, the card's scan of DIR,
//                               each with the size and SHA-256 of the bytes published
//   api/files/download/ARCH/ID  each file's bytes, with the file's modification time
//   api/version/client          {"latest": LABEL, "builds": {"OS/ARCH": {"size": N,
//                               "sha256": HEX}, ...}}
//   download/bin/OS/ARCH        the updater release for one build identity
//
// Every document and file is written to a temporary name in its directory and renamed
// into place, so a reader never sees a half-written one; the whole input is checked
// before anything in the tree changes. Signed, each document gets DOCUMENT.sig beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "digest/sha256.h"
#include "file/catalog.h"

namespace korval::publish {

// How each document a command writes is signed: its signature DOCUMENT.sig for the
// document's path on the server ("/api/arch"), written after it. Without a key none is,
// and a ".sig" left beside a document written anew is removed, since it no longer
// matches it. The key is read before anything is written (an unusable one is an error
// that never shows its bytes), and is never published: a key inside the tree, or one
// that is a file of the folder, is refused.
struct Signing {
  std::string key_file;   // PEM private key of ECDSA P-256; empty: unsigned
  int64_t signed_at = 0;  // seconds since 1970-01-01 UTC
  std::optional<int64_t> expires_at;
};

// What a publication did, for the closing line.
struct FilesReport {
  size_t files = 0;      // entries in the catalog
  uint64_t bytes = 0;    // their total size
  size_t linked = 0;     // files hard-linked into the tree
  size_t copied = 0;     // files copied (another file system, or a link in DIR)
  size_t unchanged = 0;  // files already in the tree as they are
  size_t removed = 0;    // downloads of files no longer in DIR
  // One line each, the publication going on: names a FAT or exFAT card or Windows cannot
  // hold, and names differing only in letter case from one listed before them in the
  // same directory.
  std::vector<std::string> warnings;
};

// Publishes the files under `dir` as the catalog of `arch`: scans `dir` exactly as the
// card is scanned (GetLocalCatalog), puts each file's bytes at api/files/download/ARCH/ID
// (a hard link where `dir` and `tree` share a file system, else a copy with the same
// modification time), writes the catalog, each entry with the length and SHA-256 of the
// bytes placed for it (a link's target's, not the link's own), adds `arch` to api/arch when it is not listed
// (the others stay, in their order) and finally removes downloads of ARCH that the new
// catalog no longer names. `tree` is created when missing.
//
// Errors, each before anything in the tree changes: an architecture that is not one
// path segment of letters, digits, ".", "-" and "_" (not starting with ".", not ending
// in ".sig", the place of a signature); `dir` not a directory; `tree` inside `dir`; an
// unusable signing key, or one inside `tree` or among the files of `dir`; a scan error;
// a name that is not UTF-8 or that holds "\" or a control character (no client can write
// it); a link in `dir` to anything but a regular file; an api/arch that is not a JSON
// list of texts. Errors while writing name the operation and the path; the tree keeps
// every complete document. Signed, api/arch is written and signed anew even when it
// lists `arch` already.
Error PublishFiles(std::string_view arch, const std::string& dir, const std::string& tree,
                   FilesReport& report, const Signing& signing = {});

// One executable of a release and the build identity it is for.
struct ReleaseFile {
  std::string os;    // "linux", "windows", ...
  std::string arch;  // "amd64", "arm64", ...
  std::string executable;
};

// Parses "OS/ARCH=EXECUTABLE". The error says what is wrong with the text.
Error ParseReleaseFile(std::string_view text, ReleaseFile& out);

// Publishes an updater release: each executable is copied to download/bin/OS/ARCH (its
// modification time kept), then api/version/client names LABEL and, for each
// executable in the order given, its length and SHA-256 under "OS/ARCH". Errors,
// before anything changes: an empty or non-UTF-8 label, no executables, an OS or ARCH
// that is not a valid segment, the same OS/ARCH twice, an executable that is not a
// regular file, an unusable signing key or one inside `tree`.
Error PublishRelease(std::string_view label, const std::string& tree,
                     const std::vector<ReleaseFile>& files, const Signing& signing = {});

// The JSON texts the tree holds; each document ends with a line feed.
std::string JsonString(std::string_view text);  // quoted, with the escapes JSON needs
std::string StringListJson(const std::vector<std::string>& texts);
// One entry per line; "id", "core" and "version" left out when empty, "ts" always,
// then "size" and "sha256" when the entry has them.
std::string CatalogJson(const file::Catalog& catalog);

// What a published file is: the length and SHA-256 of its bytes.
struct Content {
  int64_t size = 0;
  digest::Sha256Digest sha256{};
};

// One executable of a published release, under its download path's "OS/ARCH".
struct Build {
  std::string identity;
  Content content;
};

// {"latest":LABEL,"builds":{IDENTITY:{"size":N,"sha256":HEX},...}} on one line, the
// builds in the order given; "builds" left out when there are none.
std::string VersionJson(std::string_view label, const std::vector<Build>& builds);

}  // namespace korval::publish
