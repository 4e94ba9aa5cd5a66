// Drives the mixed client load against 127.0.0.1:10038 from the command
// line and fails when a well-behaved client got anything but one whole line:
//   greetline_mixed_clients [--clients N] [--in-flight N] [--seconds S]
#include "client.hpp"
#include "mixed_load.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int kUsageError = 2;

// Succeeds only for a number with nothing after it: "12x", an empty text and "0" fail and leave
// into as it was. Zero must not pass, since the load loop takes a maxClients of 0 as no limit.
bool parseCount(const char* text, std::size_t& into)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value == 0) {
        return false;
    }
    into = static_cast<std::size_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace greetline::systest;
    LoadOptions options;
    options.maxClients = 2000;
    options.inFlight = 100;
    options.duration = 120s;
    // The bound keeps argv[i + 1] in range and leaves a last unpaired argument to the check after
    // the loop.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        std::size_t value = 0;
        if (!parseCount(argv[i + 1], value)) {
            static_cast<void>(
                std::fprintf(stderr, "%s: bad number \"%s\"\n", argv[0], argv[i + 1]));
            return kUsageError;
        }
        if (flag == "--clients") {
            options.maxClients = value;
        } else if (flag == "--in-flight") {
            options.inFlight = value;
        } else if (flag == "--seconds") {
            options.duration = std::chrono::seconds{value};
        } else {
            static_cast<void>(std::fprintf(
                stderr, "usage: %s [--clients N] [--in-flight N] [--seconds S]\n", argv[0]));
            return kUsageError;
        }
    }
    // The program name plus whole pairs makes argc odd; "--clients" alone gives 2.
    if (argc % 2 == 0) {
        static_cast<void>(std::fprintf(
            stderr, "usage: %s [--clients N] [--in-flight N] [--seconds S]\n", argv[0]));
        return kUsageError;
    }
    // Each client in flight holds one socket; the 64 leave room for other descriptors. A failure
    // here is printed and the load still runs.
    if (const std::string raised = raiseOpenFileLimit(options.inFlight + 64); !raised.empty()) {
        static_cast<void>(std::fprintf(stderr, "%s: %s\n", argv[0], raised.c_str()));
    }
    const LoadReport report = runMixedLoad(options);
    std::printf("%s\n", summary(report).c_str());
    // A run whose duration ends before maxClients have started fails too, even if no client did.
    return report.setupError.empty() && report.failed == 0 && report.started() == options.maxClients
               ? EXIT_SUCCESS
               : EXIT_FAILURE;
}
