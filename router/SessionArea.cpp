/*
 * Maps the session's shared-memory area on the first successful acquire and hands out that same
 * mapping afterwards. sizeRefusal adds the common "Shared memory failed: " prefix to the area's
 * own size check.
 */
#include "SessionArea.h"

#include <iostream>

std::shared_ptr<ShmArea> SessionArea::acquire(std::string* error) {
  if (area_) return area_;
  std::cout << "Allocate memory map " << std::endl;
  std::string reason;
  area_ = ShmArea::openExisting(id_, &reason);
  // area_ stays null here, so the next acquire tries the open again.
  if (!area_) {
    *error = "Shared memory failed: " + reason;
    std::cerr << "cons: " << *error << std::endl;
    return nullptr;
  }
  return area_;
}

std::string SessionArea::sizeRefusal() const {
  if (!area_) return std::string();
  const std::string refusal = area_->sizeRefusal();
  return refusal.empty() ? refusal : "Shared memory failed: " + refusal;
}
