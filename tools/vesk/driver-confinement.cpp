#include "tools/vesk/driver-confinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

// Set in coverage builds (machine.cpp writes the profile as a machine ends).
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

namespace vesk::tool {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// Calls refused whatever their arguments.
const int kRefused[] = {
    SYS_execve, SYS_execveat, SYS_fork, SYS_vfork,
    // network
    SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4,
    // other processes and the kernel
    SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp, SYS_pidfd_open, SYS_pidfd_getfd, SYS_mount, SYS_umount2,
    SYS_pivot_root, SYS_chroot, SYS_setns, SYS_unshare, SYS_reboot, SYS_kexec_load, SYS_kexec_file_load,
    SYS_init_module, SYS_finit_module, SYS_delete_module, SYS_bpf, SYS_userfaultfd, SYS_perf_event_open, SYS_keyctl,
    SYS_add_key, SYS_request_key, SYS_personality,
    // io_uring does file and network work without the calls this filter sees
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_open_by_handle_at, SYS_name_to_handle_at};

// Calls that change files: refused, unless coverage needs to write its profile.
const int kFileChanges[] = {SYS_creat,     SYS_unlink,    SYS_unlinkat, SYS_rename,    SYS_renameat,  SYS_renameat2,
                            SYS_mkdir,     SYS_mkdirat,   SYS_rmdir,    SYS_link,      SYS_linkat,    SYS_symlink,
                            SYS_symlinkat, SYS_chmod,     SYS_fchmod,   SYS_fchmodat,  SYS_chown,     SYS_fchown,
                            SYS_lchown,    SYS_fchownat,  SYS_truncate, SYS_ftruncate, SYS_mknod,     SYS_mknodat,
                            SYS_utimensat, SYS_futimesat, SYS_utimes,   SYS_utime,     SYS_fallocate, SYS_openat2};

constexpr uint32_t kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

struct Program {
  std::vector<sock_filter> code;
  void Add(uint16_t op, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) { code.push_back({op, jt, jf, k}); }
  void LoadNumber() { Add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  void LoadArgument(int index) { Add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + index * 8); }
  // number == call: refuse; otherwise go on.
  void RefuseCall(int call) {
    Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1);
    Add(BPF_RET | BPF_K, kRefuse);
  }
  // number == call and (argument & flags) != 0: refuse. The number is loaded again after.
  void RefuseWithFlags(int call, int argument, uint32_t flags) {
    Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 3);
    LoadArgument(argument);
    Add(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1);
    Add(BPF_RET | BPF_K, kRefuse);
    LoadNumber();
  }
  // number == call and argument != value: refuse.
  void RefuseUnless(int call, int argument, uint32_t value) {
    Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 3);
    LoadArgument(argument);
    Add(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0);
    Add(BPF_RET | BPF_K, kRefuse);
    LoadNumber();
  }
};

}  // namespace

bool ConfineDriverProcess(std::string *why) {
  const bool coverage = __llvm_profile_write_file != nullptr;
  const uint32_t self = static_cast<uint32_t>(getpid());
  Program p;
  // Another architecture's calls (32-bit entry points) are refused outright.
  p.Add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  p.Add(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  p.Add(BPF_RET | BPF_K, kRefuse);
  p.LoadNumber();
  p.Add(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U /* the x32 range */, 0, 1);
  p.Add(BPF_RET | BPF_K, kRefuse);
  for (int call : kRefused) p.RefuseCall(call);
  if (!kSanitized) p.RefuseCall(SYS_ptrace);
  if (!coverage) {
    for (int call : kFileChanges) p.RefuseCall(call);
    p.RefuseWithFlags(SYS_open, 1, kWriteFlags);
    p.RefuseWithFlags(SYS_openat, 2, kWriteFlags);
  }
  // Signals to this process only (abort raises its own), queued ones too; a pidfd can
  // be had for another process by opening its /proc directory, so none is signalled.
  p.RefuseUnless(SYS_kill, 0, self);
  p.RefuseUnless(SYS_tgkill, 0, self);
  p.RefuseUnless(SYS_tkill, 0, self);
  p.RefuseUnless(SYS_rt_sigqueueinfo, 0, self);
  p.RefuseUnless(SYS_rt_tgsigqueueinfo, 0, self);
  p.RefuseCall(SYS_pidfd_send_signal);
  p.Add(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);

  sock_fprog program{static_cast<unsigned short>(p.code.size()), p.code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    *why = std::string("the kernel refused the system-call filter: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vesk::tool
