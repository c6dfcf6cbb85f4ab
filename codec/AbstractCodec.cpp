#include "AbstractCodec.h"

#include <sys/mman.h>

#include <iostream>

#include "AbstractDecoder.h"
#include "ShmArea.h"

bool AbstractDecoder::usingBufferPool = false;

AbstractCodec::AbstractCodec(std::string name, int32_t family, MutexIndex lockIndex, CodecArea area)
    : name(std::move(name)),
      sharedArea(std::move(area.shared)),
      shmArea(sharedArea ? sharedArea->data() : area.owned),
      type(family),
      lock(MutexProvider::getInstance()->getLock(lockIndex)) {}

int64_t AbstractCodec::getShmAreaSize() const {
  return sharedArea ? sharedArea->size() : media::kShmAreaSize;
}

AbstractCodec::~AbstractCodec() {
  handle.reset();  // the back end may still point into the area
  // A shared area is unmapped by its last holder; a handed-over one is ours.
  if (sharedArea == nullptr && shmArea != nullptr) {
    std::cout << "Unmap shmArea..." << std::endl;
    munmap(shmArea, media::kShmAreaSize);
    shmArea = nullptr;
  }
}
