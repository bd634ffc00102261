// The updater keeps itself current: before it works it compares its version with the
// server's newest release and, when they differ, puts that release in its own place and
// runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "digest/sha256.h"
#include "json/json.h"
#include "update/signed_fetch.h"

namespace korval::update {

// Returns when the program is to go on with its current version; every problem is
// reported with "FAIL (%s)" first. When the new copy has been started, waits for it and
// ends the process with 0, or with 1 after printing why the copy failed.
// `args` are the program's arguments after argument zero. With keys in `check`, the
// version document must pass its signature and list the release's digest.
void CheckUpdate(const std::vector<std::string>& args, const SignatureCheck& check);

// Whether the output of "version" holds the title line of a build with this build's
// identity: "KORVAL UPDATER LABEL OS/ARCH" with any release label.
bool HasTitleLine(std::string_view output);

// What the version document says the release of this build is: the new copy must be
// exactly this before any of it runs.
struct ReleaseContent {
  int64_t size = 0;
  digest::Sha256Digest sha256{};
};

// The entry of the document's "builds" keyed "OS/ARCH" for this build, into `out`: none
// when the document has no "builds" or no entry for this build (null counts as absent).
// An entry that is there but cannot be used (not an object, a size that is not a whole
// number of 0 or more, a sha256 that is not 64 lowercase hexadecimal digits, either
// missing) is an error naming the fault, so that it never lets an unchecked release
// through.
Error ReadReleaseContent(const json::Map& document, std::optional<ReleaseContent>& out);
// The same; with `digest_required` (a keyed program, whose verified document vouches for
// a release through its digest alone) no entry for this build is an error too.
Error ReadReleaseContent(const json::Map& document, bool digest_required,
                         std::optional<ReleaseContent>& out);

}  // namespace korval::update
