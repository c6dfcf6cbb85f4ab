#include "SeccompFilter.h"

#include <errno.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

#include "SandboxError.h"
#include "SanitizerBuild.h"

namespace sandbox {

namespace {

struct TrappedCall {
  long number;
  const char* name;
};

// Calls no worker makes and an attacker would: each ends the process with a
// crash log entry naming it. Constant data, read by the SIGSYS handler.
constexpr TrappedCall kTrapped[] = {
    {SYS_execve, "execve"},
    {SYS_execveat, "execveat"},
#if !TRANSCODER_SANITIZER_BUILD
    // The leak checker attaches to the process's own threads.
    {SYS_ptrace, "ptrace"},
#endif
    {SYS_process_vm_readv, "process_vm_readv"},
    {SYS_process_vm_writev, "process_vm_writev"},
    {SYS_pidfd_getfd, "pidfd_getfd"},
    {SYS_kcmp, "kcmp"},
    {SYS_mount, "mount"},
    {SYS_umount2, "umount2"},
    {SYS_move_mount, "move_mount"},
    {SYS_open_tree, "open_tree"},
    {SYS_fsopen, "fsopen"},
    {SYS_fsconfig, "fsconfig"},
    {SYS_fsmount, "fsmount"},
    {SYS_fspick, "fspick"},
    {SYS_mount_setattr, "mount_setattr"},
    {SYS_pivot_root, "pivot_root"},
    {SYS_chroot, "chroot"},
    {SYS_bpf, "bpf"},
    {SYS_perf_event_open, "perf_event_open"},
    {SYS_add_key, "add_key"},
    {SYS_request_key, "request_key"},
    {SYS_keyctl, "keyctl"},
    {SYS_unshare, "unshare"},
    {SYS_setns, "setns"},
    {SYS_init_module, "init_module"},
    {SYS_finit_module, "finit_module"},
    {SYS_delete_module, "delete_module"},
    {SYS_kexec_load, "kexec_load"},
    {SYS_kexec_file_load, "kexec_file_load"},
    {SYS_reboot, "reboot"},
    {SYS_swapon, "swapon"},
    {SYS_swapoff, "swapoff"},
    {SYS_open_by_handle_at, "open_by_handle_at"},
    {SYS_userfaultfd, "userfaultfd"},
    {SYS_iopl, "iopl"},
    {SYS_ioperm, "ioperm"},
};

// What a confined worker does: memory, threads and their synchronisation,
// signals to itself, time, reading and writing the descriptors it holds,
// opening what Landlock lets it open, its transport's sockets (their family
// is checked below), polling, and the few queries the C library, the
// socket library and the codecs make. Calls with arguments worth narrowing
// are added separately below.
constexpr int kAllowed[] = {
    // memory
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
    SCMP_SYS(madvise), SCMP_SYS(mincore), SCMP_SYS(get_mempolicy), SCMP_SYS(set_mempolicy),
    SCMP_SYS(membarrier),
    // threads
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address), SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(getppid),
    SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_getparam),
    SCMP_SYS(sched_getscheduler), SCMP_SYS(sched_get_priority_max),
    SCMP_SYS(sched_get_priority_min), SCMP_SYS(exit), SCMP_SYS(exit_group),
    SCMP_SYS(restart_syscall),
    // signals (sending is narrowed below)
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigtimedwait), SCMP_SYS(rt_sigpending),
    // time
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday), SCMP_SYS(time),
    // descriptors held, and files Landlock admits
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
    SCMP_SYS(pwrite64), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
    SCMP_SYS(statx), SCMP_SYS(fcntl), SCMP_SYS(dup), SCMP_SYS(dup3), SCMP_SYS(openat),
    SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
    SCMP_SYS(getdents64), SCMP_SYS(statfs), SCMP_SYS(fstatfs), SCMP_SYS(fsync),
    SCMP_SYS(fdatasync), SCMP_SYS(pipe2), SCMP_SYS(eventfd2), SCMP_SYS(getcwd),
    // the transport's sockets (made through socket() below)
    SCMP_SYS(connect), SCMP_SYS(getsockopt), SCMP_SYS(setsockopt), SCMP_SYS(getsockname),
    SCMP_SYS(getpeername), SCMP_SYS(sendto), SCMP_SYS(recvfrom), SCMP_SYS(sendmsg),
    SCMP_SYS(recvmsg), SCMP_SYS(shutdown),
    // waiting
    SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select), SCMP_SYS(pselect6),
    SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait),
    // queries
    SCMP_SYS(getrandom), SCMP_SYS(uname), SCMP_SYS(getuid), SCMP_SYS(geteuid),
    SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(sysinfo), SCMP_SYS(getrusage),
    SCMP_SYS(arch_prctl),
};

void add(scmp_filter_ctx ctx, uint32_t action, int call, unsigned count,
         const scmp_arg_cmp* args) {
  const int rc = seccomp_rule_add_array(ctx, action, call, count, args);
  if (rc != 0) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
    const std::string text = name != nullptr ? name : std::to_string(call);
    free(name);
    throw systemError("seccomp rule for " + text, -rc);
  }
}

void add(scmp_filter_ctx ctx, uint32_t action, int call) { add(ctx, action, call, 0, nullptr); }
void add(scmp_filter_ctx ctx, uint32_t action, int call, scmp_arg_cmp arg) {
  add(ctx, action, call, 1, &arg);
}

// Argument `arg` equal to `value` (the library's SCMP_A<n> macros leave a
// field to its default, which clang warns about).
scmp_arg_cmp argEquals(unsigned arg, uint64_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_EQ, value, 0};
}
// Argument `arg` with the bits of `mask` equal to `value`.
scmp_arg_cmp argMasked(unsigned arg, uint64_t mask, uint64_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
}

// Namespace-creating clone flags: a thread never carries them.
constexpr uint64_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                     CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

}  // namespace

bool seccompAvailable() {
  // 0 (no filter yet) or 2 (filtered already) when the kernel has seccomp,
  // -1 with EINVAL when it was built without.
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

const char* trappedCallName(long number) {
  for (const TrappedCall& call : kTrapped) {
    if (call.number == number) return call.name;
  }
  return nullptr;
}

void installSeccompFilter(TransportFamily transport) {
  std::unique_ptr<void, FilterDeleter> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) throw SandboxError("seccomp_init failed");
  scmp_filter_ctx ctx = filter.get();
  // Every thread, including the socket library's and those that exist
  // already, gets the filter; loading fails rather than leave one out.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) != 0) {
    throw SandboxError("seccomp: thread synchronisation not supported");
  }
  for (int call : kAllowed) add(ctx, SCMP_ACT_ALLOW, call);
  for (const TrappedCall& call : kTrapped) {
    add(ctx, SCMP_ACT_TRAP, static_cast<int>(call.number));
  }

  // New threads only: clone with CLONE_THREAD and no namespace flag. A new
  // process (fork) fails with EPERM. clone3 hides its flags in memory the
  // filter cannot read; ENOSYS makes the C library fall back to clone.
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone),
      argMasked(0, CLONE_THREAD | kNamespaceFlags, CLONE_THREAD));
  add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));

  // Signals to this process only (Landlock's signal scope keeps it to the
  // worker's domain as well, where the kernel has it).
  const uint64_t self = static_cast<uint64_t>(getpid());
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), argEquals(0, self));
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), argEquals(0, self));
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), argEquals(0, 0));

  // The calling thread's own scheduling (the socket library sets its
  // threads' policy by their ids, which are not known here: any id, but
  // another user's process is refused by the kernel and Landlock's scope
  // does not apply, so only the policies a thread may take without rights).
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sched_setscheduler),
      argEquals(1, SCHED_OTHER));

  // Reading resource limits (thread stacks), never raising them: a worker
  // running as root could otherwise lift its own memory limit.
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), argEquals(2, 0));
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(getrlimit));

  // Thread names and the queries the C library makes; nothing else of
  // prctl (no dumpable, no capability or seccomp changes).
  for (int option : {PR_SET_NAME, PR_GET_NAME, PR_CAPBSET_READ, PR_GET_DUMPABLE, PR_SET_VMA}) {
    add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), argEquals(0, static_cast<uint64_t>(option)));
  }

  // A terminal check (isatty) and the byte count a socket library may ask
  // for. Other ioctls on inherited descriptors, a terminal's TIOCSTI above
  // all, are refused.
  for (unsigned long request : {TCGETS, FIONREAD, FIONBIO}) {
    add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), argEquals(1, request));
  }

  // Sockets of the transport's family only; socketpair for unix ones.
  if (transport == TransportFamily::Unix) {
    add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), argEquals(0, AF_UNIX));
  } else {
    add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), argEquals(0, AF_INET));
    add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), argEquals(0, AF_INET6));
  }
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socketpair), argEquals(0, AF_UNIX));

#if TRANSCODER_SANITIZER_BUILD
  // The sanitizers' own needs, in sanitizer builds only. At exit the leak
  // checker clones the process (sharing its memory, not a thread), makes
  // it dumpable and lets that clone attach to every thread with ptrace,
  // reading /proc/<pid>/task and maps (Landlock admits reading the
  // worker's own /proc/<pid> in these builds), then waits for it. Landlock keeps ptrace to the worker's
  // own domain, so neither the router nor another worker can be attached.
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ptrace));
  // Exactly the leak checker's clone: a fork (the symbolizer's) still fails.
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone),
      argEquals(0, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED));
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(wait4));
  for (int option : {PR_SET_DUMPABLE, PR_SET_PTRACER}) {
    add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), argEquals(0, static_cast<uint64_t>(option)));
  }
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(sched_setaffinity));
  // The sanitizer runtime lists the threads with the legacy calls on
  // x86-64 (open, getdents), not the C library's openat and getdents64.
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(open));
  add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(getdents));
#endif

  const int rc = seccomp_load(ctx);
  if (rc != 0) throw systemError("seccomp_load", -rc);
}

}  // namespace sandbox
