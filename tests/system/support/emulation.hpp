#pragma once

#include <string>
#include <sys/types.h>

namespace greetline::systest {

// Whether the service under test is built for another machine than these
// test binaries (an arm64 service driven from amd64 tests), read from the
// ELF headers of both files. Such a service runs through qemu-user, which
// the kernel starts for it (binfmt_misc), so the process the tests see is
// qemu's: its PID, exit status and sockets are the service's, but its
// signal dispositions and masks in /proc are qemu's own.
bool serviceRunsEmulated();

// Whether the process runs the service under test: /proc/PID/exe names the
// service binary, or, for an emulated service, the emulator, which the
// kernel started with the binary's path as its first argument.
bool runsServiceUnderTest(pid_t pid);

// Whether qemu-user fails to deliver a signal sent to an emulated service
// the way the kernel does (measured with Debian 13's qemu-user 10.0): it
// keeps SIGABRT for its own aborts, so a SIGABRT sent to it ends the
// emulator, service and all, by the default action; and a SIGSEGV or SIGBUS
// sent by kill now and then interrupts a blocking accept4 with EINTR
// although the handler asked for SA_RESTART (SIGFPE, with the same handler,
// is restarted); and it keeps the first two real-time signals for itself:
// 34 interrupts a blocking accept4 with EINTR or ends the emulator, 35
// arrives as SIGABRT. False for every signal of a native service.
bool emulatorMisdelivers(int number);

// Whether a storm of this signal, sent while an emulated service is busy,
// can end the emulator itself (measured as above): besides the signals
// above, the real-time ones (it dies of the host's signal 36), which an
// idle service is sent and takes as the kernel delivers them. False for
// every signal of a native service.
bool emulatorMisdeliversUnderLoad(int number);

// For a row that reads what qemu-user cannot show (the dispositions and
// masks in /proc) or needs what it does not do (deliver a signal as the kernel does): a skip when
// the service runs emulated, nothing when it runs natively. Called as `return
// skipUnderEmulation(why);` after a check of serviceRunsEmulated(). Unlike cannotRunHere, this skip
// does not fail under CI=true: a foreign service is only ever tested in the arm64 variant
// (.ci/steps/80-cross.sh arm64), where the skip belongs to the variant; every
// other build tests its own native binary and runs the row.
void skipUnderEmulation(const std::string& reason);

}  // namespace greetline::systest
