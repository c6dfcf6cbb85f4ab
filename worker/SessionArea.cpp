#include "SessionArea.h"

#include <iostream>

std::shared_ptr<ShmArea> SessionArea::acquire(std::string* error) {
  if (area_) return area_;
  std::cout << "Allocate memory map " << std::endl;
  std::string reason;
  area_ = ShmArea::openExisting(id_, &reason);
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
  if (!refusal.empty()) return "Shared memory failed: " + refusal;
  // The mapping outlives the name: after an unlink and a new file under the
  // same name it would go on serving stale bytes as if they were the core's.
  const std::optional<ShmArea::FileId> named = ShmArea::identify(id_);
  if (!named) return "Shared memory failed: " + area_->path() + " was removed";
  if (!(*named == area_->fileId())) {
    return "Shared memory failed: " + area_->path() + " was replaced by another file";
  }
  return std::string();
}
