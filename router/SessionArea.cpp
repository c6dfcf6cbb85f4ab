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
  }
  return area_;
}
