// The process-wide family locks the codecs take around back-end open, close
// and reconfiguration, and whose underlying mutex back ends lock themselves.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "MutexProvider.h"

namespace {

const MutexIndex kIndices[] = {MUTEX_FFMPEG, MUTEX_OPENH264, MUTEX_CUDA, MUTEX_X264};

// pthread_mutex_trylock from a thread of its own: 0 when the mutex was free
// (it is released again), EBUSY when someone else holds it.
int trylockFromAnotherThread(void* underlying) {
  int rc = -1;
  std::thread t([&] {
    auto* m = static_cast<pthread_mutex_t*>(underlying);
    rc = pthread_mutex_trylock(m);
    if (rc == 0) pthread_mutex_unlock(m);
  });
  t.join();
  return rc;
}

TEST(MutexProvider, OneLockPerIndexForTheLifeOfTheProcess) {
  MutexProvider* mp = MutexProvider::getInstance();
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(MutexProvider::getInstance(), mp);
  std::set<FMutex*> distinct;
  std::set<void*> distinctUnderlying;
  for (MutexIndex i : kIndices) {
    FMutex* lock = mp->getLock(i);
    ASSERT_NE(lock, nullptr) << i;
    EXPECT_EQ(mp->getLock(i), lock) << i;
    EXPECT_EQ(lock->getUnderlyingMutex(), lock->getUnderlyingMutex());
    distinct.insert(lock);
    distinctUnderlying.insert(lock->getUnderlyingMutex());
  }
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(distinctUnderlying.size(), 4u);
}

TEST(MutexProvider, ConcurrentGetInstanceReturnsOneObject) {
  constexpr int kCallers = 16;
  std::atomic<int> ready{0};
  std::vector<MutexProvider*> seen(kCallers, nullptr);
  std::vector<FMutex*> locks(kCallers, nullptr);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kCallers) std::this_thread::yield();
      seen[i] = MutexProvider::getInstance();
      locks[i] = seen[i]->getLock(MUTEX_CUDA);
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(locks[i], locks[0]);
  }
}

// What a back end does with the handed-over pointer: lock it as a
// pthread_mutex_t. It must be the very mutex that enter()/leave() use.
TEST(MutexProvider, UnderlyingMutexIsTheLockItselfAndLockableByBackEnds) {
  for (MutexIndex i : kIndices) {
    FMutex* lock = MutexProvider::getInstance()->getLock(i);
    void* underlying = lock->getUnderlyingMutex();
    ASSERT_NE(underlying, nullptr);

    EXPECT_EQ(trylockFromAnotherThread(underlying), 0) << i;
    lock->enter();
    EXPECT_EQ(trylockFromAnotherThread(underlying), EBUSY) << i;
    lock->leave();
    EXPECT_EQ(trylockFromAnotherThread(underlying), 0) << i;

    // And the other way round: a back end holding it keeps codecs out.
    auto* m = static_cast<pthread_mutex_t*>(underlying);
    ASSERT_EQ(pthread_mutex_lock(m), 0);
    std::atomic<bool> entered{false};
    std::thread codec([&] {
      lock->enter();
      entered = true;
      lock->leave();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load()) << i;
    pthread_mutex_unlock(m);
    codec.join();
    EXPECT_TRUE(entered.load());
  }
}

TEST(MutexProvider, EnterGivesMutualExclusionAcrossThreads) {
  FMutex* lock = MutexProvider::getInstance()->getLock(MUTEX_FFMPEG);
  constexpr int kThreads = 6, kRounds = 20000;
  long counter = 0;  // deliberately plain: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        lock->enter();
        counter = counter + 1;
        lock->leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// A back end that locks the handed-over mutex may run inside a codec call
// that already holds the family lock on the same thread.
TEST(MutexProvider, SameThreadMayTakeTheLockAgainWhileHoldingIt) {
  FMutex* lock = MutexProvider::getInstance()->getLock(MUTEX_X264);
  lock->enter();
  auto* m = static_cast<pthread_mutex_t*>(lock->getUnderlyingMutex());
  EXPECT_EQ(pthread_mutex_trylock(m), 0);
  pthread_mutex_unlock(m);
  lock->leave();
  EXPECT_EQ(trylockFromAnotherThread(m), 0);
}

// ---- Error paths ----------------------------------------------------------------

TEST(MutexProviderErrors, IndexOutsideTheFamiliesHasNoLock) {
  MutexProvider* mp = MutexProvider::getInstance();
  // Only values the enumeration can hold (0..7); anything else would be
  // undefined before the call is even made.
  EXPECT_EQ(mp->getLock(MUTEX_COUNT), nullptr);
  EXPECT_EQ(mp->getLock(static_cast<MutexIndex>(7)), nullptr);
}

}  // namespace
