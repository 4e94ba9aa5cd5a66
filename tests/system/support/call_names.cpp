#include "call_names.hpp"

#include "emulation.hpp"

namespace greetline::systest {

namespace {

// As Debian 12's C libraries make them, seen with qemu-user's -strace: send
// through socketcall on s390x and i386, a call of its own on 32-bit Arm.
#if defined(__s390__) || defined(__arm__) || defined(__i386__)
constexpr bool kNativeSendIsSend = true;
#else
constexpr bool kNativeSendIsSend = false;
#endif

#if defined(__arm__) || defined(__i386__)
constexpr bool kNativeFcntlIs64 = true;
#else
constexpr bool kNativeFcntlIs64 = false;
#endif

#if defined(__aarch64__) || defined(__riscv)
constexpr bool kNativeHasEpollWait = false;
#else
constexpr bool kNativeHasEpollWait = true;
#endif

}  // namespace

const std::string& greetingSendCall()
{
    static const std::string name = kNativeSendIsSend && !serviceRunsEmulated() ? "send" : "sendto";
    return name;
}

std::string greetingSendLine()
{
    const std::string& call = greetingSendCall();
    return call + "(FD, \"200 smtpD:\\n\", 11, MSG_NOSIGNAL" + (call == "sendto" ? ", NULL, 0" : "")
           + ") = 11";
}

const std::string& fcntlCall()
{
    static const std::string name =
        kNativeFcntlIs64 && !serviceRunsEmulated() ? "fcntl64" : "fcntl";
    return name;
}

const std::string& epollWaitCall()
{
    static const std::string name =
        kNativeHasEpollWait && !serviceRunsEmulated() ? "epoll_wait" : "epoll_pwait";
    return name;
}

}  // namespace greetline::systest
