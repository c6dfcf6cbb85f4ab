// Holds a family lock for one back-end call; results are examined after the
// scope ends, so the lock is never held while the codec reacts to them.
#ifndef CODEC_LOCK_SCOPE_H
#define CODEC_LOCK_SCOPE_H

#include "MutexProvider.h"

class LockScope {
 public:
  explicit LockScope(FMutex* lock) : lock_(lock) { lock_->enter(); }
  ~LockScope() { lock_->leave(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  FMutex* lock_;
};

#endif
