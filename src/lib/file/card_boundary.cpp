#include "file/card_boundary.h"

#include "platform/platform.h"

namespace korval::file {

Error CardBoundary::Note(std::string root, CardBoundary& out) {
  platform::FileStatus status;
  // With the separator: "D:" alone would name that drive's current folder.
  if (Error err = platform::Stat(root + "/", status)) return err;
  out = CardBoundary(std::move(root), status.device);
  return Error();
}

bool CardBoundary::StillThere() const {
  if (!device_) return true;
  platform::FileStatus status;
  return platform::Stat(root_ + "/", status).ok() && status.device == *device_;
}

}  // namespace korval::file
