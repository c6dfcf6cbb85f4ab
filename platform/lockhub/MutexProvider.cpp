#include "MutexProvider.h"

FMutex::FMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive: a back end that locks the handed-over mutex may be called by a
  // codec that already holds the same family lock.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

FMutex::~FMutex() { pthread_mutex_destroy(&mutex_); }

void FMutex::enter() { pthread_mutex_lock(&mutex_); }

void FMutex::leave() { pthread_mutex_unlock(&mutex_); }

void* FMutex::getUnderlyingMutex() { return &mutex_; }

MutexProvider* MutexProvider::getInstance() {
  // A function-local static: initialised once, safely under concurrent first
  // calls, and never destroyed before codecs that might still use it at exit.
  static MutexProvider* instance = new MutexProvider();
  return instance;
}

FMutex* MutexProvider::getLock(MutexIndex index) {
  if (index < 0 || index >= MUTEX_COUNT) return nullptr;
  return &locks_[index];
}
