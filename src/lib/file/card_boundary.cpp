#include "file/card_boundary.h"

#include "platform/platform.h"

namespace korval::file {

Error CardBoundary::Note(std::string root, CardBoundary& out) {
  platform::FileStatus status;
  // With the separator: "D:" alone would name that drive's current folder.
  if (Error err = platform::Stat(root + "/", status)) return err;
  CardBoundary noted;
  if (Error err = DirectoryTree::Open(std::move(root), noted)) return err;
  noted.device_ = status.device;
  out = std::move(noted);
  return Error();
}

bool CardBoundary::StillThere() const {
  if (!device_) return true;
  platform::FileStatus status;
  return platform::Stat(root() + "/", status).ok() && status.device == *device_;
}

}  // namespace korval::file
