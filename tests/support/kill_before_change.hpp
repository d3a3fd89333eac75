// Stopping a piece of work right before each of its changes to files.
//
// killed_before_change(work, n) runs work in a forked, traced child with a
// seccomp filter that hands every system call able to change a file (open,
// write, rename, unlink, link, symlink, mkdir, truncate, fsync, ...) to the tracer, and kills
// the child right before the n-th such call; it returns false when the work
// finished first. Loop n = 1, 2, ... until it returns false to stop the work
// before each of its changes in turn. Only the calling thread is traced:
// the work must not start threads.
//
// SQLite's own page writes (write, fsync, truncate on a database file or its
// journals) are most of a migrating start's changes, and their atomicity is
// SQLite's. With sqlite_stride k > 1 only every k-th of them is a kill point;
// every other change (the program's own files: creations, renames,
// removals, their writes) always is.
//
// With a prepare step, the child runs prepare() before the tracing starts,
// so only the changes of work count: a store started in prepare, then the
// one operation under test (and what follows it) in work.
#pragma once

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/user.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <functional>
#include <vector>

namespace vpos::testing {

// A seccomp filter that hands every system call that can change files to
// the tracer and lets all others through, so the child can be stopped right
// before each change to the data directory without stepping through reads.
inline bool install_change_filter() {
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  const int changes[] = {
#ifdef __NR_open
      __NR_open,
#endif
#ifdef __NR_rename
      __NR_rename,
#endif
#ifdef __NR_unlink
      __NR_unlink,
#endif
#ifdef __NR_link
      __NR_link,
#endif
#ifdef __NR_symlink
      __NR_symlink,
#endif
#ifdef __NR_mkdir
      __NR_mkdir,
#endif
      __NR_openat,    __NR_write,    __NR_pwrite64,  __NR_writev,    __NR_pwritev, __NR_renameat,
      __NR_renameat2, __NR_unlinkat, __NR_linkat,    __NR_symlinkat, __NR_mkdirat, __NR_ftruncate,
      __NR_truncate,  __NR_fsync,    __NR_fdatasync, __NR_fallocate};
  for (int nr : changes) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Runs work in a traced child and kills it right before its n-th system
// call that can change a file. false when the work finished first.
// Whether the fd-based change the tracee is stopped at targets a SQLite
// database file or journal.
inline bool is_sqlite_io(pid_t pid) {
#ifdef __x86_64__
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  switch (regs.orig_rax) {
    case __NR_write:
    case __NR_pwrite64:
    case __NR_writev:
    case __NR_pwritev:
    case __NR_fsync:
    case __NR_fdatasync:
    case __NR_ftruncate:
    case __NR_fallocate: break;
    default: return false;
  }
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", int(pid), static_cast<unsigned long long>(regs.rdi));
  ssize_t len = ::readlink(link, target, sizeof target - 1);
  if (len <= 0) return false;
  std::string name = std::filesystem::path(std::string(target, size_t(len))).filename().string();
  auto ends = [&](const char* s) { return name.size() >= std::strlen(s) && name.ends_with(s); };
  return name == "pos.db" || ends("-wal") || ends("-shm") || ends("-journal") || name.starts_with(".pos.db.tmp-") ||
         name.starts_with("pos.db.portable-snapshot-");
#else
  (void)pid;
  return false;
#endif
}

inline bool killed_before_change(const std::function<void()>& prepare, const std::function<void()>& work, int n,
                                 int sqlite_stride = 1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(90);
    if (prepare) prepare();
    ::raise(SIGSTOP);
    if (!install_change_filter()) _exit(91);
    work();
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSTOPPED(status)) << "the child could not be traced";
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
  int seen = 0, inject = 0, sqlite_seen = 0;
  for (;;) {
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(intptr_t(inject)));
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed on its own";
      return false;
    }
    inject = 0;
    if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      inject = WSTOPSIG(status);
      continue;
    }
    if (sqlite_stride > 1 && is_sqlite_io(pid) && ++sqlite_seen % sqlite_stride != 0) continue;
    if (++seen == n) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return true;
    }
  }
}

inline bool killed_before_change(const std::function<void()>& work, int n, int sqlite_stride = 1) {
  return killed_before_change(nullptr, work, n, sqlite_stride);
}

}  // namespace vpos::testing
