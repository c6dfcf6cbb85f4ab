// Holds one lock for the length of a scope, so that no return or exception
// can leave it held. The one guard for both kinds of lock the codecs and back
// ends use:
// - LockScope held(familyLock): a codec family's FMutex, taken with
//   enter()/leave(). Codecs hold it for one back-end call and examine results
//   after the scope ends, so the lock is never held while they react to them.
// - LockScope held(pthreadMutex): a plain pthread mutex, such as the family
//   lock's underlying mutex that a codec hands its back end. A null mutex (a
//   back end the codec handed none) locks nothing.
#ifndef PLATFORM_LOCK_SCOPE_H
#define PLATFORM_LOCK_SCOPE_H

#include <pthread.h>

#include "MutexProvider.h"

namespace lockscope {
inline void acquire(FMutex* lock) { lock->enter(); }
inline void release(FMutex* lock) { lock->leave(); }
inline void acquire(pthread_mutex_t* mutex) {
  if (mutex != nullptr) pthread_mutex_lock(mutex);
}
inline void release(pthread_mutex_t* mutex) {
  if (mutex != nullptr) pthread_mutex_unlock(mutex);
}
}  // namespace lockscope

template <class Mutex>
class LockScope {
 public:
  explicit LockScope(Mutex* mutex) : mutex_(mutex) { lockscope::acquire(mutex_); }
  ~LockScope() { lockscope::release(mutex_); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  Mutex* mutex_;
};

#endif
