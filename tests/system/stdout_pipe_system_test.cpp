// The error line's one exception to "exit status 0": standard output is a
// pipe or socket whose reader has gone, so the write fails with EPIPE and the process
// ends by SIGPIPE, whatever SIGPIPE's disposition or mask at start.
#include "client.hpp"
#include "errno_text.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"
#include "traced_service.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sys/resource.h>

namespace greetline::systest {
namespace {

using systest::PrintTo;

enum class Failure {
    listen,  // port taken
    accept,  // RLIMIT_NOFILE 4: the first accept has no descriptor
    threeDescriptors,  // RLIMIT_NOFILE 3: no descriptor for the listener
};

enum class Sigpipe { asUsual, ignored, blocked };

struct PipeCase {
    const char* name;
    Failure failure;
    StdoutMode stdoutMode;
    Sigpipe atStart;
    ExitStatus expected;
    const char* line;  // expected on a captured stdout
    // Run as the init of a PID namespace (unshare --pid --fork), where the
    // kernel drops a signal left at its default action, its own raise too.
    bool asInit = false;
};

constexpr const char* kListenLine = "listen tcp4 127.0.0.1:10038: bind: address already in use\n";
constexpr const char* kAcceptLine = "accept tcp4 127.0.0.1:10038: accept4: too many open files\n";

class ErrorLineOnStdout : public PrivateNetworkTestWithParam<PipeCase> {};

// A bind failure closes the listener before the line is written, so only
// the calls show where the line went: the socket never took a standard
// descriptor, and the write of the whole line to descriptor 1 succeeded
// (into /dev/null, put there at start) instead of failing with EBADF.
::testing::AssertionResult lineWentToDevNull(const std::string& trace, std::string_view line)
{
    const std::vector<std::string> calls = tracedCalls(trace);
    for (const std::string& call : calls) {
        const std::size_t result = call.rfind(") = ");
        if (call.starts_with("socket(") && result != std::string::npos
            && std::stoi(call.substr(result + 4)) <= 2) {
            return ::testing::AssertionFailure()
                   << "the listener took a standard descriptor: " << call;
        }
    }
    std::string text{line.substr(0, line.size() - 1)};
    const std::string size = std::to_string(line.size());
    const std::string written = "write(1, \"" + text + "\\n\", " + size + ") = " + size;
    if (std::find(calls.begin(), calls.end(), written) != calls.end()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no " << written << " in the trace:\n" << trace;
}

TEST_P(ErrorLineOnStdout, EndsAsTabled)
{
    const PipeCase& row = GetParam();
    if (row.failure == Failure::threeDescriptors
        && (kThreadSanitizerBuild || usesAddressSanitizer(serviceBinary()))) {
        return skipInThisBuild(
            "a sanitizer runtime needs descriptors of its own before main, and "
            "none is left above 0-2");
    }
    std::optional<OwnedFd> occupant;
    SpawnOptions options;
    options.stdoutMode = row.stdoutMode;
    if (row.asInit) {
        if (const std::string why = toolMissingReason("unshare", "util-linux"); !why.empty()) {
            return cannotRunHere(why);
        }
        // unshare waits for its child and exits with its status; --kill-child
        // ends the service should unshare be killed.
        options.argv = {findTool("unshare"), "--pid", "--fork", "--kill-child", serviceBinary()};
    }
    if (row.failure == Failure::listen) {
        occupant.emplace(occupyPort());
        ASSERT_TRUE(*occupant) << errnoText(errno);
    } else if (row.failure == Failure::accept) {
        options.rlimits.push_back({RLIMIT_NOFILE, 4, 4});
    } else {
        options.rlimits.push_back({RLIMIT_NOFILE, 3, 3});
    }
    if (row.atStart == Sigpipe::ignored) {
        options.ignoredSignals.push_back(SIGPIPE);
    } else if (row.atStart == Sigpipe::blocked) {
        options.blockedSignals.push_back(SIGPIPE);
    }
    const bool traced = row.failure == Failure::listen && row.stdoutMode == StdoutMode::closed;
    if (traced && !straceUnavailableReason().empty()) {
        return cannotRunHere(straceUnavailableReason());
    }
    std::optional<TracedService> tracer;
    std::optional<SpawnedProcess> plain;
    SpawnedProcess& service =
        traced ? tracer
                     .emplace(std::vector<std::string>{"-s", "128", "-e", "trace=socket,write"},
                              options)
                     .strace()
               : plain.emplace(options);
    ASSERT_TRUE(service.started()) << service.startError();

    const ExitStatus status = service.waitExit();
    if (row.asInit && status == ExitStatus::exited(1)
        && service.stderrText().starts_with("unshare:")) {
        return cannotRunHere("unshare --pid --fork: " + service.stderrText());
    }
    EXPECT_EQ(status, row.expected) << describe(status);
    if (row.stdoutMode == StdoutMode::captured) {
        EXPECT_EQ(service.stdoutText(), row.line);
    }
    EXPECT_EQ(service.stderrText(), "");
    if (traced) {
        EXPECT_TRUE(lineWentToDevNull(tracer->traceText(), kListenLine));
    }
}

const ExitStatus kPipeKill = ExitStatus::killed(SIGPIPE);
const ExitStatus kZero = ExitStatus::exited(0);
const ExitStatus kInitPipeExit = ExitStatus::exited(128 + SIGPIPE);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorLineOnStdout,
    ::testing::Values(
        PipeCase{"listenReaderGone", Failure::listen, StdoutMode::readerGone, Sigpipe::asUsual, kPipeKill, ""},
        PipeCase{"listenReaderGoneSigpipeIgnored", Failure::listen, StdoutMode::readerGone, Sigpipe::ignored,
                 kPipeKill, ""},
        PipeCase{"listenReaderGoneSigpipeBlocked", Failure::listen, StdoutMode::readerGone, Sigpipe::blocked,
                 kPipeKill, ""},
        PipeCase{"listenSocketPeerGone", Failure::listen, StdoutMode::socketPeerGone, Sigpipe::ignored,
                 kPipeKill, ""},
        PipeCase{"listenLivePipe", Failure::listen, StdoutMode::captured, Sigpipe::asUsual, kZero, kListenLine},
        PipeCase{"listenLivePipeSigpipeIgnored", Failure::listen, StdoutMode::captured, Sigpipe::ignored, kZero,
                 kListenLine},
        PipeCase{"listenDevNull", Failure::listen, StdoutMode::devNull, Sigpipe::asUsual, kZero, ""},
        PipeCase{"acceptReaderGone", Failure::accept, StdoutMode::readerGone, Sigpipe::asUsual, kPipeKill, ""},
        PipeCase{"acceptReaderGoneSigpipeIgnored", Failure::accept, StdoutMode::readerGone, Sigpipe::ignored,
                 kPipeKill, ""},
        PipeCase{"acceptLivePipe", Failure::accept, StdoutMode::captured, Sigpipe::asUsual, kZero, kAcceptLine},
        // Started without a standard output at all: the error line must go
        // nowhere, never into the listener that would otherwise take fd 1.
        PipeCase{"listenStdoutClosed", Failure::listen, StdoutMode::closed, Sigpipe::asUsual, kZero, ""},
        PipeCase{"acceptStdoutClosed", Failure::accept, StdoutMode::closed, Sigpipe::asUsual, kZero, ""},
        PipeCase{"threeDescriptorsStdoutClosed", Failure::threeDescriptors, StdoutMode::closed, Sigpipe::asUsual,
                 kZero, ""},
        // As an init the raised SIGPIPE is dropped: the service ends itself
        // with what a shell reports for SIGPIPE, never with 0.
        PipeCase{"listenReaderGoneAsInit", Failure::listen, StdoutMode::readerGone, Sigpipe::asUsual,
                 kInitPipeExit, "", true},
        PipeCase{"listenReaderGoneSigpipeIgnoredAsInit", Failure::listen, StdoutMode::readerGone,
                 Sigpipe::ignored, kInitPipeExit, "", true},
        PipeCase{"listenLivePipeAsInit", Failure::listen, StdoutMode::captured, Sigpipe::asUsual, kZero,
                 kListenLine, true}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
