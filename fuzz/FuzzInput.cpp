#include "FuzzInput.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

namespace {

SessionId processSessionId() {
  // Large ids, away from the small ones tests and the core use.
  const std::string text = std::to_string(1500000000 + getpid() % 500000000);
  return *SessionId::parse(text);
}

}  // namespace

FuzzArea& FuzzArea::instance() {
  static FuzzArea area;
  return area;
}

FuzzArea::FuzzArea() : id_(processSessionId()) {
  std::string error;
  area_ = ShmArea::create(id_, &error);
  if (!area_) {
    std::fprintf(stderr, "fuzz: can not create the shared area: %s\n", error.c_str());
    std::abort();
  }
}

FuzzArea::~FuzzArea() { ShmArea::unlink(id_); }

}  // namespace fuzz
