#pragma once

#include <cerrno>

namespace greetline {

// What the accept loop does with one failed accept.
enum class AcceptOutcome {
    waitReadable,  // nothing pending yet: wait for the listener, then try again
    retryNow,  // the peer gave up before we took it: try again at once
    stop,  // anything else ends the service
};

constexpr AcceptOutcome classifyAcceptError(int code) noexcept
{
    switch (code) {
    case EAGAIN:
        return AcceptOutcome::waitReadable;
    case ECONNABORTED:
        return AcceptOutcome::retryNow;
    default:
        return AcceptOutcome::stop;
    }
}

// Errors of accept4 that mean "this kernel or sandbox does not offer it":
// the plain accept call is tried instead.
constexpr bool acceptNeedsFallback(int code) noexcept
{
    return code == ENOSYS || code == EINVAL || code == EACCES || code == EFAULT;
}

}  // namespace greetline
