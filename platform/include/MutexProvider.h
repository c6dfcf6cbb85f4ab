// liblockhub: one process-wide lock per codec family.
//
// Back ends are not safe to open, close or reconfigure concurrently; codecs of
// one family take the family's FMutex around those calls. The underlying mutex
// (a pthread_mutex_t*, recursive) is handed to back ends that lock on their own.
#ifndef PLATFORM_MUTEX_PROVIDER_H
#define PLATFORM_MUTEX_PROVIDER_H

#include <pthread.h>

enum MutexIndex {
  MUTEX_FFMPEG = 0,
  MUTEX_OPENH264 = 1,
  MUTEX_CUDA = 2,
  MUTEX_X264 = 3,
  MUTEX_COUNT = 4
};

class FMutex {
 public:
  FMutex();
  ~FMutex();
  FMutex(const FMutex&) = delete;
  FMutex& operator=(const FMutex&) = delete;

  void enter();                  // blocks until the caller holds the lock
  void leave();                  // releases it
  void* getUnderlyingMutex();    // pthread_mutex_t*, valid for the process lifetime

 private:
  pthread_mutex_t mutex_;        // recursive
};

class MutexProvider {
 public:
  // The same object on every call; never null. Safe under concurrent first calls.
  static MutexProvider* getInstance();
  // The same FMutex for the same index for the life of the process.
  // Null only for an index outside 0..3.
  FMutex* getLock(MutexIndex index);

 private:
  MutexProvider() = default;
  FMutex locks_[MUTEX_COUNT];
};

#endif
