#include "client.hpp"
#include "options.hpp"
#include "report.hpp"

#include <cstdio>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A burst holds every connection open at once; take all the descriptors the
// hard limit allows.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace greetline::load;
    const ParsedOptions parsed = parseOptions(argc, argv);
    if (!parsed.error.empty()) {
        static_cast<void>(
            std::fprintf(stderr, "greetline_load: %s\n%s", parsed.error.c_str(), usageText()));
        return 2;
    }
    raiseDescriptorLimit();
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        std::perror("greetline_load: epoll_create1");
        return 1;
    }
    LoadClient client{parsed.options, epollFd};
    RunReport report;
    if (parsed.options.mode == Mode::burst) {
        client.runBurst(report);
    } else {
        client.runClosedLoop(report);
    }
    ::close(epollFd);
    std::printf("%s\n", formatReport(parsed.options, report).c_str());
    // Any failed connection fails the run, so scripts can check the status.
    return report.errors.total() == 0 ? 0 : 1;
}
