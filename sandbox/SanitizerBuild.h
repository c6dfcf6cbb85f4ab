// TRANSCODER_SANITIZER_BUILD is 1 in builds with AddressSanitizer or
// ThreadSanitizer (gcc and clang spell the test differently), else 0. Their
// runtimes reserve terabytes of address space for shadow memory and, for the
// leak checker, attach to the process's threads at exit: the sandbox makes
// room for both there (see WorkerSandbox.h).
#ifndef SANDBOX_SANITIZER_BUILD_H
#define SANDBOX_SANITIZER_BUILD_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRANSCODER_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TRANSCODER_SANITIZER_BUILD 1
#endif
#endif
#ifndef TRANSCODER_SANITIZER_BUILD
#define TRANSCODER_SANITIZER_BUILD 0
#endif

#endif
