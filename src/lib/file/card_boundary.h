// The card's boundary: the root that a run writes below, reached without following any
// link below it (platform::DirectoryTree), and the device the root lay on when the run
// began. Every write to the card checks it: a card pulled while mounted leaves its
// mount-point folder behind, on the host's disk, and nothing may land there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/directory_tree.h"

namespace korval::file {

class CardBoundary : public platform::DirectoryTree {
 public:
  // None: any directory may be created, nothing is checked, links are followed.
  CardBoundary() = default;
  // `root` as given, not resolved, is never created; without a device (a folder that is
  // no card) that is all.
  explicit CardBoundary(std::string root, std::optional<uint64_t> device = std::nullopt)
      : DirectoryTree(std::move(root)), device_(device) {}

  // The boundary of `root`, resolved now, with the device it lies on now.
  static Error Note(std::string root, CardBoundary& out);

  const std::optional<uint64_t>& device() const { return device_; }

  // Whether the root still lies on the device noted; always, for a boundary without one.
  bool StillThere() const;

 private:
  std::optional<uint64_t> device_;
};

}  // namespace korval::file
