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
    switch (code) {
    case ENOSYS:
    case EINVAL:
    case EACCES:
    case EFAULT:
        return true;
    default:
        return false;
    }
}

// Errors of socket() with SOCK_NONBLOCK | SOCK_CLOEXEC that mean the flags
// are not understood: a plain socket is made and switched by hand.
constexpr bool socketNeedsFallback(int code) noexcept
{
    return code == EPROTONOSUPPORT || code == EINVAL;
}

}  // namespace greetline

namespace greetline {

// Decides, after each accepted connection, whether the loop tries the next
// accept at once or waits for the listener first. Both have a price here: an
// accept that finds the queue empty still allocates and frees a socket and a
// descriptor, and costs several system calls' worth; a wait costs one. So
// while connections queue up the loop drains the queue, and while they come
// one at a time it waits first, probing now and then for a queue forming.
class AcceptPacing {
public:
    // Every this many connections served wait-first, one accept at once.
    static constexpr int kProbeEvery = 16;

    // After a successful accept: true to accept again at once.
    constexpr bool acceptAgainAfterSuccess() noexcept
    {
        if (acceptedSinceWait_ < 2) {
            ++acceptedSinceWait_;  // saturates: only "one" or "more" matters
        }
        if (acceptedSinceWait_ >= 2) {
            draining_ = true;  // a second connection was already queued
        }
        if (draining_) {
            return true;
        }
        if (++sinceProbe_ >= kProbeEvery) {
            sinceProbe_ = 0;
            return true;
        }
        return false;
    }

    // After an accept found the queue empty, before the loop waits.
    constexpr void queueFoundEmpty() noexcept
    {
        if (acceptedSinceWait_ <= 1) {
            draining_ = false;  // that accept was wasted: clients are few
        }
    }

    // After the listener reported a connection.
    constexpr void waited() noexcept { acceptedSinceWait_ = 0; }

private:
    int acceptedSinceWait_ = 0;
    int sinceProbe_ = 0;
    bool draining_ = false;
};

// Decides when the accept loop looks for parked greetings that can go on
// while it keeps accepting. They are resumed from the event wait, and while
// the queue never empties the loop never waits: without a look now and then
// a parked greeting would wait out the whole flood. A look is one system
// call, so it is paid only while something is parked. One before every
// fourth accept resumed greetings within 2.4 ms (median, 7.7 ms at most)
// with every system call traced by strace, which slows the service to about
// 1,300 connections a second; one every eighth took twice as long.
class ParkedLook {
public:
    static constexpr int kEvery = 4;

    // Before an accept that follows no wait: true to look first.
    constexpr bool due(bool parked) noexcept
    {
        if (!parked || ++sinceLook_ < kEvery) {
            return false;
        }
        sinceLook_ = 0;
        return true;
    }

    // After the loop waited in epoll, which resumed everything ready.
    constexpr void waited() noexcept { sinceLook_ = 0; }

private:
    int sinceLook_ = 0;
};

}  // namespace greetline
