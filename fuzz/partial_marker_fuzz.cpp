// Feeds arbitrary bytes, written as a file's marker on the card, to the marker reader.
// A marker that is a regular file is always read (no error): either as an origin that
// matches no answer, or as a usable one, which written out again reads back the same (or
// as unusable, when its Last-Modified holds a line end or a NUL).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "file/partial_marker.h"

namespace {

using korval::file::PartialOrigin;
using korval::fuzz::Require;

// A directory of its own for the whole run, removed when the run ends.
class RunDirectory {
 public:
  RunDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korval-marker-fuzz-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~RunDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr int64_t kUnusable = -2;

std::optional<PartialOrigin> Read(const korval::platform::DirectoryTree& tree,
                                  const std::string& file) {
  std::optional<PartialOrigin> origin;
  Require(korval::file::ReadPartialMarker(tree, file, origin).ok());
  Require(origin.has_value());
  Require(origin->length >= kUnusable);
  return origin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RunDirectory directory;
  static const std::string file = directory.path() + "/core.rbf";
  static const std::string marker = korval::file::PartialMarkerPath(file);
  static const korval::platform::DirectoryTree tree = [] {
    korval::platform::DirectoryTree opened;
    Require(korval::platform::DirectoryTree::Open(directory.path(), opened).ok());
    return opened;
  }();
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Require(out.good());
  }

  const std::optional<PartialOrigin> origin = Read(tree, file);
  if (origin->length == kUnusable) return 0;
  Require(korval::file::WritePartialMarker(tree, file, *origin).ok());
  const std::optional<PartialOrigin> again = Read(tree, file);
  const bool forges_fields =
      origin->last_modified.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  Require(forges_fields ? again->length == kUnusable : again == origin);
  return 0;
}
