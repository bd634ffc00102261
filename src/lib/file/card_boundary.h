// The card's boundary: the root that a run writes below and the device the root lay on
// when the run began. Every write to the card checks it: a card pulled while mounted
// leaves its mount-point folder behind, on the host's disk, and nothing may land there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace korval::file {

class CardBoundary {
 public:
  // None: any directory may be created, nothing is checked.
  CardBoundary() = default;
  // `root` is never created; without a device (a folder that is no card) that is all.
  explicit CardBoundary(std::string root, std::optional<uint64_t> device = std::nullopt)
      : root_(std::move(root)), device_(device) {}

  // The boundary of `root` with the device it lies on now.
  static Error Note(std::string root, CardBoundary& out);

  // The root's path: directories at or above it are never created ("" for none).
  const std::string& root() const { return root_; }
  const std::optional<uint64_t>& device() const { return device_; }

  // Whether the root still lies on the device noted; always, for a boundary without one.
  bool StillThere() const;

 private:
  std::string root_;
  std::optional<uint64_t> device_;
};

}  // namespace korval::file
