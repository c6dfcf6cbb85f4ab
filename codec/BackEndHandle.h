// A codec's one owner of its back-end context. The context is closed under
// the codec family's lock (back ends are not safe to open and close
// concurrently) when the codec's destroy() or, failing that, its destructor
// lets go of it; so a codec that is deleted without destroy(), or whose init()
// throws, leaves nothing open.
#ifndef CODEC_BACK_END_HANDLE_H
#define CODEC_BACK_END_HANDLE_H

#include <memory>

#include "LockScope.h"
#include "MutexProvider.h"

// Closes one context with its layer's close function while holding `lock`.
struct BackEndCloser {
  FMutex* lock = nullptr;
  void (*close)(void* context) = nullptr;

  void operator()(void* context) const {
    LockScope held(lock);
    close(context);
  }
};

// Opaque because each family's layer has a context type of its own (the GPU
// layers hand out plain void*). Null until init() succeeds and after destroy().
using BackEndHandle = std::unique_ptr<void, BackEndCloser>;

// Takes over `context` (not null); `Close` closes it later under `lock`.
template <class Context, void (*Close)(Context*)>
BackEndHandle adoptBackEnd(Context* context, FMutex* lock) {
  return BackEndHandle(context,
                       BackEndCloser{lock, [](void* c) { Close(static_cast<Context*>(c)); }});
}

// The context `handle` owns, as its layer's type.
template <class Context>
Context* backEnd(const BackEndHandle& handle) {
  return static_cast<Context*>(handle.get());
}

#endif
