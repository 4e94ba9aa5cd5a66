#pragma once

#include <string>

namespace greetline::systest {

// The names strace gives the calls the service makes through the C library,
// which differ by the kernel those calls reach. A native service makes its
// own architecture's calls, which are those of these test binaries (built
// alike). An emulated one (an arm64 service under qemu-user) reaches this
// machine's kernel through qemu-user, which makes the host's call for each of
// the guest's: sendto for a send, fcntl for an fcntl64, epoll_pwait for every
// epoll wait.

// The greeting's send(): send on s390x, i386 and 32-bit Arm, whose kernels
// have one, and sendto elsewhere.
const std::string& greetingSendCall();

// The greeting's send as strace writes it, with FD for the descriptor and D
// for the digit.
std::string greetingSendLine();

// fcntl(): fcntl64 on 32-bit Arm and x86.
const std::string& fcntlCall();

// The writer thread's epoll_wait(): epoll_pwait where the kernel has no
// epoll_wait (aarch64, riscv64) and under qemu-user.
const std::string& epollWaitCall();

// The calls pthread_create may start a thread with, for strace's trace= and
// inject=: clone3 where the C library makes it (Debian 12's on x86_64 and
// i386), clone where it does not (Debian 12's on aarch64, s390x and armhf
// has no clone3), so a row refuses whichever the C library makes.
inline constexpr const char* kThreadStartCalls = "clone,clone3";

}  // namespace greetline::systest
