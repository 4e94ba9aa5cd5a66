// Faults injected into the service's real system calls (strace -e inject,
// descriptor limits): every way opening the listener or accepting can fail
// is reported by the right call name and error text, the fallbacks for
// kernels without the flagged calls are taken and serve, and the two
// harmless accept errors are survived.
#include "call_names.hpp"
#include "emulation.hpp"
#include "errno_text.hpp"
#include "greeting_check.hpp"
#include "mixed_load.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"
#include "tcp_table.hpp"
#include "traced_service.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace greetline::systest {
namespace {

constexpr auto kExitBudget = 20s;

constexpr std::size_t kConcurrentClients = 20;
constexpr int kSequentialClients = 10;

std::string errorLine(std::string_view operation, std::string_view cause)
{
    return std::string{operation} + " tcp4 127.0.0.1:10038: " + std::string{cause} + "\n";
}

// Whether some call of the trace, whole, was replaced by an error and
// mentions the detail (an option name, an fcntl command).
bool traceShowsInjection(const std::string& trace, std::string_view call, std::string_view detail)
{
    const std::vector<std::string> lines = wholeCallLines(trace);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return isCallLine(line, call) && line.find("(INJECTED)") != std::string::npos
               && line.find(detail) != std::string::npos;
    });
}

// Whether the trace shows a plain accept that returned a connection.
bool traceShowsPlainAccept(const std::string& trace)
{
    const std::vector<std::string> lines = wholeCallLines(trace);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        const std::size_t result = line.rfind(" = ");
        return isCallLine(line, "accept") && result != std::string::npos && result + 3 < line.size()
               && std::isdigit(static_cast<unsigned char>(line[result + 3])) != 0;
    });
}

// The service closes its listener itself before it exits after a failed
// accept. The kernel closes whatever is left at exit anyway, so neither a
// client nor /proc can tell afterwards; only the order of the calls does.
::testing::AssertionResult listenerClosedBeforeExit(const std::string& trace)
{
    std::string closing;
    for (const std::string& call : tracedCalls(trace)) {
        if (call.starts_with("listen(")) {
            closing = "close(" + call.substr(7, call.find(',') - 7) + ") = 0";
        } else if (!closing.empty() && call == closing) {
            return ::testing::AssertionSuccess();
        } else if (call.starts_with("exit_group(")) {
            break;
        }
    }
    return ::testing::AssertionFailure()
           << "no " << (closing.empty() ? "listen call" : closing) << " before the exit:\n"
           << trace;
}

// Ends the traced service and its strace, so the whole trace is on disk.
std::string finishedTrace(TracedService& traced)
{
    if (const pid_t pid = traced.servicePid(0s); pid > 0) {
        static_cast<void>(::kill(pid, SIGKILL));
    }
    static_cast<void>(traced.strace().waitExit(kExitBudget));
    return traced.traceText();
}

::testing::AssertionResult servesClients()
{
    for (int i = 0; i < kSequentialClients; ++i) {
        if (auto served = answersOneClient(); !served) {
            return served << " (sequential client " << i << ")";
        }
    }
    const std::vector<ClientResult> results =
        runConcurrentClients(kConcurrentClients, Endpoint::service());
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].ending != ClientResult::Ending::endOfStream
            || !isGreetingLine(results[i].bytes)) {
            return ::testing::AssertionFailure()
                   << "concurrent client " << i << ": " << describe(results[i]) << ", bytes \""
                   << results[i].bytes << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

// --- which fcntl call to fail -------------------------------------------

// The fcntl calls of the two fallbacks, found by tracing a run rather than
// assumed, since a sanitizer runtime may make fcntl calls of its own.
enum class FcntlCall {
    none,
    socketSetFd,
    acceptSetFd,
    acceptSetFl,
};

const char* commandOf(FcntlCall call)
{
    switch (call) {
    case FcntlCall::socketSetFd:
    case FcntlCall::acceptSetFd:
        return "F_SETFD";
    case FcntlCall::acceptSetFl:
        return "F_SETFL";
    case FcntlCall::none:
        break;
    }
    return "";
}

bool afterAccept(FcntlCall call)
{
    return call == FcntlCall::acceptSetFd || call == FcntlCall::acceptSetFl;
}

// Whether this trace line is where the search for the call begins: the
// first plain accept that served, for the accept fallback.
bool startsSearch(FcntlCall call, const std::string& line)
{
    if (afterAccept(call)) {
        return isCallLine(line, "accept") && line.find(" = -1") == std::string::npos;
    }
    return true;
}

// The 1-based number of the fcntl call (strace's when=) that the service
// makes for the call; 0 if the trace never shows it.
int findFcntlNumber(const std::string& trace, FcntlCall call)
{
    int number = 0;
    bool searching = false;
    for (const std::string& line : wholeCallLines(trace)) {
        searching = searching || startsSearch(call, line);
        if (!isCallLine(line, fcntlCall())) {
            continue;
        }
        ++number;
        if (searching && line.find(commandOf(call)) != std::string::npos) {
            return number;
        }
    }
    return 0;
}

// strace options of a run that makes the call, and whether a client must be
// served for the run to get that far.
std::vector<std::string> probeOptionsFor(FcntlCall call)
{
    if (afterAccept(call)) {
        return {"-e", "trace=accept4,accept," + fcntlCall(), "-e", "inject=accept4:error=EINVAL"};
    }
    return {"-e", "trace=socket," + fcntlCall(), "-e", "inject=socket:error=EINVAL:when=1"};
}

int fcntlNumber(FcntlCall call)
{
    static std::map<FcntlCall, int> found;
    if (const auto known = found.find(call); known != found.end()) {
        return known->second;
    }
    TracedService probe{probeOptionsFor(call)};
    if (!probe.strace().waitListening()) {
        return 0;
    }
    if (afterAccept(call) && !answersOneClient()) {
        return 0;
    }
    const int number = findFcntlNumber(finishedTrace(probe), call);
    found[call] = number;
    return number;
}

// --- the listening socket's flags ---------------------------------------

// Descriptor flags of the service's listening socket, from /proc; nullopt
// when it cannot be found.
std::optional<unsigned long> listenerFlags(pid_t pid)
{
    std::ifstream table{"/proc/net/tcp"};
    const std::string listenerEnd = tcpTableEndpoint(kServiceAddress, kServicePort);
    std::string line;
    std::string inode;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::array<std::string, 10>
            field;  // sl local remote st queues tr retrnsmt uid timeout inode
        for (std::string& value : field) {
            fields >> value;
        }
        const std::string& local = field[1];
        const std::string& state = field[3];
        const std::string& node = field[9];
        if (local == listenerEnd && state == "0A") {
            inode = node;
        }
    }
    if (inode.empty()) {
        return std::nullopt;
    }
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<unsigned long> flags;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this function\'s own
    while (const dirent* entry = ::readdir(dir)) {
        std::array<char, 64> target{};
        const std::string link = fdDir + "/" + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
        if (length <= 0 || std::string{target.data()} != "socket:[" + inode + "]") {
            continue;
        }
        std::ifstream info{"/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name};
        std::string key;
        std::string octal;
        while (info >> key >> octal) {
            if (key == "flags:") {
                flags = std::stoul(octal, nullptr, 8);
                break;
            }
        }
    }
    ::closedir(dir);
    return flags;
}

// The listener's flags as /proc shows them while the service serves: the
// accept loop sleeps in accept4, so the listener is always blocking.
enum class ListenerMode { unchecked, blockingCloseOnExec, blockingOnly };

::testing::AssertionResult listenerIs(pid_t pid, ListenerMode mode)
{
    if (mode == ListenerMode::unchecked) {
        return ::testing::AssertionSuccess();
    }
    const std::optional<unsigned long> flags = listenerFlags(pid);
    if (!flags) {
        return ::testing::AssertionFailure()
               << "listening socket of " << pid << " not found in /proc";
    }
    const bool nonBlocking = (*flags & O_NONBLOCK) != 0;
    const bool closeOnExec = (*flags & O_CLOEXEC) != 0;
    if (!nonBlocking && closeOnExec == (mode != ListenerMode::blockingOnly)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "listener flags 0" << std::oct << *flags << std::dec << ": non-blocking "
           << nonBlocking << ", close-on-exec " << closeOnExec;
}

// --- fixtures -------------------------------------------------------------

template <class Row>
class StraceTest : public PrivateNetworkTestWithParam<Row> {
protected:
    void SetUp() override
    {
        PrivateNetworkTestWithParam<Row>::SetUp();
        if (testStopped()) {
            return;
        }
        if (const std::string& why = straceUnavailableReason(); !why.empty()) {
            return cannotRunHere(why);
        }
    }
};

struct Fault {
    const char* name;
    std::vector<std::string> injections;  // strace inject= specs
    FcntlCall fcntl = FcntlCall::none;  // plus a failing fcntl call, if any
    const char* fcntlError = "";
    // Where the service gives up: the cause after "...: ". Empty: it serves.
    const char* cause = "";
    std::string injectedCall;  // the call the trace must show failing,
    const char* injectedDetail = "";  // with this in its line
    ListenerMode listener = ListenerMode::unchecked;
    bool plainAccept = false;  // the trace must show a plain accept serving
};

// Readable rows in test listings.
// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks printers up by
void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

// A row the service survives: it serves, its listener is as the row says,
// it runs on silently, and the trace shows the fault fired. Ends the service
// and returns the whole trace for the row's own checks.
std::string expectServesDespite(const Fault& fault, TracedService& traced)
{
    EXPECT_TRUE(servesClients());
    EXPECT_TRUE(listenerIs(traced.servicePid(), fault.listener));
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(traced.strace().stdoutText(), "");
    EXPECT_EQ(traced.strace().stderrText(), "");
    std::string trace = finishedTrace(traced);
    EXPECT_TRUE(traceShowsInjection(trace, fault.injectedCall, fault.injectedDetail))
        << "the injected fault never fired:\n"
        << trace;
    return trace;
}

std::vector<std::string> straceOptionsFor(const Fault& fault, std::string& setupError)
{
    std::vector<std::string> options;
    for (const std::string& injection : fault.injections) {
        options.insert(options.end(), {"-e", "inject=" + injection});
    }
    if (fault.fcntl != FcntlCall::none) {
        const int number = fcntlNumber(fault.fcntl);
        if (number == 0) {
            setupError =
                std::string{"no "} + commandOf(fault.fcntl) + " call found in a traced run";
        }
        options.insert(options.end(),
                       {"-e", "inject=" + fcntlCall() + ":error=" + std::string{fault.fcntlError}
                                  + ":when=" + std::to_string(number)});
    }
    return options;
}

// --- reading a trace -------------------------------------------------------

// Another thread's call (qemu-user has a thread of its own) can cut a call
// in two lines, and strace marks the injection only on the second: a trace
// check must read the call whole, or a fault that fired looks as if it never
// did. The PIDs and the pair are as a failing run under qemu-user wrote them.
struct SplitTrace {
    const char* name;
    const char* trace;
};

// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks printers up by
void PrintTo(const SplitTrace& row, std::ostream* out)
{
    *out << row.name;
}

class TraceReading : public ::testing::TestWithParam<SplitTrace> {};

TEST_P(TraceReading, AnInjectionIsFoundInACallCutInTwo)
{
    const std::string trace = GetParam().trace;
    EXPECT_TRUE(traceShowsInjection(trace, "socket", "SOCK_CLOEXEC")) << trace;
    EXPECT_EQ(injectedCalls(trace, "socket"), 1) << trace;
    // After the time stamp, where strace -ttt writes one.
    const std::vector<std::string> calls = tracedCalls(trace);
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
        return call.ends_with(
            "socket(AF_INET, SOCK_STREAM|SOCK_CLOEXEC, IPPROTO_TCP) = -1 EPERM "
            "(Operation not permitted) (INJECTED)");
    })) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Strace, TraceReading,
    ::testing::Values(
        SplitTrace{
            "whole",
            "24002 socket(AF_INET, SOCK_STREAM|SOCK_CLOEXEC, IPPROTO_TCP) = -1 EPERM (Operation "
            "not permitted) (INJECTED)\n"},
        SplitTrace{"cutByAnotherThread",
                   "24002 socket(AF_INET, SOCK_STREAM|SOCK_CLOEXEC, IPPROTO_TCP <unfinished ...>\n"
                   "24003 futex(0x7f0f243f1808, FUTEX_WAIT, 4294967295, NULL <unfinished ...>\n"
                   "24002 <... socket resumed>)             = -1 EPERM (Operation not permitted) "
                   "(INJECTED)\n"},
        SplitTrace{
            "cutWithTimeStamps",
            "24002 1765000000.000100 socket(AF_INET, SOCK_STREAM|SOCK_CLOEXEC, IPPROTO_TCP "
            "<unfinished ...>\n"
            "24003 1765000000.000150 futex(0x7f0f243f1808, FUTEX_WAKE_PRIVATE, 1) = 0\n"
            "24002 1765000000.000200 <... socket resumed>) = -1 EPERM (Operation not permitted) "
            "(INJECTED)\n"}),
    RowName{});

// --- opening the listener ------------------------------------------------

class ListenerOpenFault : public StraceTest<Fault> {};

TEST_P(ListenerOpenFault, IsReportedOrFallenBackFrom)
{
    const Fault& fault = GetParam();
    std::string setupError;
    TracedService traced{straceOptionsFor(fault, setupError)};
    ASSERT_EQ(setupError, "");

    if (std::string_view{fault.cause}.empty()) {
        ASSERT_TRUE(startListening(traced.strace()));
        static_cast<void>(expectServesDespite(fault, traced));
        return;
    }
    EXPECT_EQ(traced.strace().waitExit(kExitBudget), ExitStatus::exited(0));
    EXPECT_EQ(traced.strace().stdoutText(), errorLine("listen", fault.cause));
    EXPECT_EQ(traced.strace().stderrText(), "");
    EXPECT_TRUE(traceShowsInjection(traced.traceText(), fault.injectedCall, fault.injectedDetail))
        << "the injected fault never fired:\n"
        << traced.traceText();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, ListenerOpenFault,
    ::testing::Values(
        Fault{"socketAccessDenied", {"socket:error=EACCES"}, {}, "", "socket: permission denied", "socket"},
        Fault{"socketNotPermitted", {"socket:error=EPERM"}, {}, "", "socket: operation not permitted", "socket"},
        Fault{"socketProcessOutOfFds", {"socket:error=EMFILE"}, {}, "", "socket: too many open files", "socket"},
        Fault{"socketSystemOutOfFds", {"socket:error=ENFILE"}, {}, "", "socket: too many open files in system",
              "socket"},
        Fault{"socketNoBuffers", {"socket:error=ENOBUFS"}, {}, "", "socket: no buffer space available", "socket"},
        Fault{"socketNoMemory", {"socket:error=ENOMEM"}, {}, "", "socket: cannot allocate memory", "socket"},
        Fault{"socketFlagsInvalid", {"socket:error=EINVAL:when=1"}, {}, "", "", "socket", "SOCK_CLOEXEC",
              ListenerMode::blockingCloseOnExec},
        Fault{"socketFlagsUnsupported", {"socket:error=EPROTONOSUPPORT:when=1"}, {}, "", "", "socket",
              "SOCK_CLOEXEC", ListenerMode::blockingCloseOnExec},
        Fault{"plainSocketInvalid", {"socket:error=EINVAL:when=1..2"}, {}, "", "socket: invalid argument",
              "socket", "SOCK_STREAM, IPPROTO_TCP"},
        Fault{"plainSocketUnsupported", {"socket:error=EPROTONOSUPPORT:when=1..2"}, {}, "",
              "socket: protocol not supported", "socket", "SOCK_STREAM, IPPROTO_TCP"},
        Fault{"fallbackCloseOnExecFails", {"socket:error=EINVAL:when=1"}, FcntlCall::socketSetFd, "EBADF", "",
              fcntlCall(), "F_SETFD", ListenerMode::blockingOnly},
        Fault{"broadcastOptionFails", {"setsockopt:error=ENOPROTOOPT:when=1"}, {}, "",
              "setsockopt: protocol not available", "setsockopt", "SO_BROADCAST"},
        Fault{"broadcastOptionNoMemory", {"setsockopt:error=ENOMEM:when=1"}, {}, "",
              "setsockopt: cannot allocate memory", "setsockopt", "SO_BROADCAST"},
        Fault{"reuseAddressOptionFails", {"setsockopt:error=EINVAL:when=2"}, {}, "", "setsockopt: invalid argument",
              "setsockopt", "SO_REUSEADDR"},
        Fault{"bindInUse", {"bind:error=EADDRINUSE"}, {}, "", "bind: address already in use", "bind"},
        Fault{"bindAccessDenied", {"bind:error=EACCES"}, {}, "", "bind: permission denied", "bind"},
        Fault{"bindNoAddress", {"bind:error=EADDRNOTAVAIL"}, {}, "", "bind: cannot assign requested address",
              "bind"},
        Fault{"listenInUse", {"listen:error=EADDRINUSE"}, {}, "", "listen: address already in use", "listen"},
        Fault{"listenUnsupported", {"listen:error=EOPNOTSUPP"}, {}, "", "listen: operation not supported",
              "listen"},
        Fault{"getsocknameNoBuffers", {"getsockname:error=ENOBUFS"}, {}, "",
              "getsockname: no buffer space available", "getsockname"}),
    RowName{});
// clang-format on

// --- accepting -------------------------------------------------------------

class AcceptFault : public StraceTest<Fault> {};

// Whether the row fails every accept4, so that the service must fall back
// to a plain accept. Under qemu-user the guest's plain accept reaches this
// machine's kernel as an accept4 without flags, which such a row fails too
// (on its own kernel, aarch64's plain accept is a call of its own).
bool failsEveryAccept4(const Fault& fault)
{
    return std::any_of(
        fault.injections.begin(), fault.injections.end(), [](const std::string& spec) {
            return spec.starts_with("accept4:") && spec.find(":when=") == std::string::npos;
        });
}

TEST_P(AcceptFault, IsReportedSurvivedOrFallenBackFrom)
{
    const Fault& fault = GetParam();
    if (serviceRunsEmulated() && failsEveryAccept4(fault)) {
        return skipUnderEmulation(
            "qemu-user makes the service's plain accept an accept4, which this row fails");
    }
    std::string setupError;
    TracedService traced{straceOptionsFor(fault, setupError)};
    ASSERT_EQ(setupError, "");
    ASSERT_TRUE(startListening(traced.strace()));

    if (std::string_view{fault.cause}.empty()) {
        const std::string trace = expectServesDespite(fault, traced);
        if (fault.plainAccept) {
            EXPECT_TRUE(traceShowsPlainAccept(trace)) << "no plain accept served a connection:\n"
                                                      << trace;
        }
        return;
    }
    // The first accept sleeps until the first client and serves it; the
    // second client meets the fault. A few more are sent in case a client
    // reaches the service while strace still holds it up.
    for (int client = 0; client < 5 && traced.strace().poll().kind == ExitStatus::Kind::running;
         ++client) {
        const ClientResult trigger = runClient();
        EXPECT_TRUE(trigger.bytes.empty() || isGreetingLine(trigger.bytes))
            << "\"" << trigger.bytes << "\"";
    }
    EXPECT_EQ(traced.strace().waitExit(kExitBudget), ExitStatus::exited(0));
    EXPECT_EQ(traced.strace().stdoutText(), errorLine("accept", fault.cause));
    EXPECT_EQ(traced.strace().stderrText(), "");
    EXPECT_EQ(countTcpSockets(kServiceAddress, kServicePort, TcpState::listen), 0)
        << "listener left open";
    EXPECT_TRUE(listenerClosedBeforeExit(traced.traceText()));
    const ClientResult after = runClient();
    EXPECT_EQ(after.ending, ClientResult::Ending::notConnected) << describe(after);
    EXPECT_TRUE(traceShowsInjection(traced.traceText(), fault.injectedCall, fault.injectedDetail))
        << "the injected fault never fired:\n"
        << traced.traceText();
}

// when=2: the first accept serves the first client.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, AcceptFault,
    ::testing::Values(
        Fault{"accept4Unimplemented", {"accept4:error=ENOSYS"}, {}, "", "", "accept4", "", {}, true},
        Fault{"accept4FlagsInvalid", {"accept4:error=EINVAL"}, {}, "", "", "accept4", "", {}, true},
        Fault{"accept4AccessDenied", {"accept4:error=EACCES"}, {}, "", "", "accept4", "", {}, true},
        Fault{"accept4BadAddress", {"accept4:error=EFAULT"}, {}, "", "", "accept4", "", {}, true},
        Fault{"accept4WouldBlock", {"accept4:error=EAGAIN:when=2+2"}, {}, "", "", "accept4"},
        Fault{"accept4ConnectionAborted", {"accept4:error=ECONNABORTED:when=2+2"}, {}, "", "", "accept4"},
        Fault{"plainAcceptOutOfFds", {"accept4:error=EINVAL", "accept:error=EMFILE:when=2"}, {}, "",
              "accept: too many open files", "accept"},
        Fault{"plainAcceptNoBuffers", {"accept4:error=ENOSYS", "accept:error=ENOBUFS:when=2"}, {}, "",
              "accept: no buffer space available", "accept"},
        Fault{"plainAcceptSetNonBlockFails", {"accept4:error=EINVAL"}, FcntlCall::acceptSetFl, "EPERM",
              "setnonblock: operation not permitted", fcntlCall(), "F_SETFL"},
        Fault{"plainAcceptCloseOnExecFails", {"accept4:error=EINVAL"}, FcntlCall::acceptSetFd, "EBADF", "",
              fcntlCall(), "F_SETFD", {}, true},
        Fault{"accept4OutOfFds", {"accept4:error=EMFILE:when=2"}, {}, "", "accept4: too many open files",
              "accept4"},
        Fault{"accept4SystemOutOfFds", {"accept4:error=ENFILE:when=2"}, {}, "",
              "accept4: too many open files in system", "accept4"},
        Fault{"accept4NoBuffers", {"accept4:error=ENOBUFS:when=2"}, {}, "", "accept4: no buffer space available",
              "accept4"},
        Fault{"accept4NoMemory", {"accept4:error=ENOMEM:when=2"}, {}, "", "accept4: cannot allocate memory",
              "accept4"},
        Fault{"accept4NotPermitted", {"accept4:error=EPERM:when=2"}, {}, "", "accept4: operation not permitted",
              "accept4"},
        Fault{"accept4ProtocolError", {"accept4:error=EPROTO:when=2"}, {}, "", "accept4: protocol error",
              "accept4"},
        Fault{"accept4Interrupted", {"accept4:error=EINTR:when=2"}, {}, "", "accept4: interrupted system call",
              "accept4"},
        Fault{"accept4NetworkDown", {"accept4:error=ENETDOWN:when=2"}, {}, "", "accept4: network is down",
              "accept4"},
        Fault{"accept4HostUnreachable", {"accept4:error=EHOSTUNREACH:when=2"}, {}, "",
              "accept4: no route to host", "accept4"}),
    RowName{});
// clang-format on

// A greeting whose write would block goes to the writer thread while the
// accept loop sleeps in accept4 for the next client. The first client of
// each row comes alone, so a greeting that needed the accept loop to go on
// would never be finished. strace counts its injections per thread: the
// writer's own first sends are refused as well, so it holds them back.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ParkedGreeting, AcceptFault,
    ::testing::Values(
        Fault{"writeWouldBlockOnce", {greetingSendCall() + ":error=EAGAIN:when=1"}, {}, "", "",
              greetingSendCall(), "", ListenerMode::blockingCloseOnExec},
        Fault{"writeWouldBlockThreeTimes", {greetingSendCall() + ":error=EAGAIN:when=1..3"}, {}, "", "",
              greetingSendCall(), "", ListenerMode::blockingCloseOnExec},
        Fault{"everySecondWriteWouldBlock", {greetingSendCall() + ":error=EAGAIN:when=1+2"}, {}, "", "",
              greetingSendCall()},
        // A signal that lands in the write: the first client must still get
        // all 11 bytes, so the write is tried again and the line not lost.
        Fault{"writeInterruptedOnce", {greetingSendCall() + ":error=EINTR:when=1"}, {}, "", "",
              greetingSendCall(), "", ListenerMode::blockingCloseOnExec}),
    RowName{});
// clang-format on

// --- the calls each connection costs ---------------------------------------

// The first argument of a traced call as a descriptor number, or -1.
int firstArgument(const std::string& call)
{
    const std::size_t open = call.find('(');
    if (open == std::string::npos || open + 1 >= call.size()
        || std::isdigit(static_cast<unsigned char>(call[open + 1])) == 0) {
        return -1;
    }
    return std::stoi(call.substr(open + 1));
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Every connection of the trace, from the accept that returned it to its
// close, one call a line, with the descriptors written as LISTENER and FD
// and the digit as D; a connection still open at the end of the trace
// ends without its close.
std::vector<std::string> connectionsInTrace(const std::string& trace)
{
    std::vector<std::string> connections;
    std::map<int, std::size_t> open;  // descriptor -> its entry in connections
    for (const std::string& call : tracedCalls(trace)) {
        const std::size_t result = call.rfind(") = ");
        if (result == std::string::npos) {
            continue;
        }
        const std::string returned = call.substr(result + 4);
        if ((call.starts_with("accept4(") || call.starts_with("accept("))
            && std::isdigit(static_cast<unsigned char>(returned[0])) != 0) {
            const int fd = std::stoi(returned);
            const std::size_t comma = call.find(',');
            open[fd] = connections.size();
            connections.push_back(call.substr(0, call.find('(') + 1) + "LISTENER"
                                  + call.substr(comma, result + 4 - comma) + "FD\n");
            continue;
        }
        const int fd = firstArgument(call);
        const auto known = open.find(fd);
        if (known == open.end()) {
            continue;
        }
        std::string shown = replaceAll(call, "(" + std::to_string(fd) + ",", "(FD,");
        shown = replaceAll(shown, "(" + std::to_string(fd) + ")", "(FD)");
        shown = replaceAll(replaceAll(shown, "smtp1", "smtpD"), "smtp2", "smtpD");
        connections[known->second] += shown + "\n";
        if (call.starts_with("close(")) {
            open.erase(known);
        }
    }
    return connections;
}

// accept4, the four options with their values in their order, one write of
// the whole line, and a plain close: nothing more, nothing less.
std::string connectionCalls()
{
    return "accept4(LISTENER, NULL, NULL, SOCK_CLOEXEC|SOCK_NONBLOCK) = FD\n"
           "setsockopt(FD, SOL_TCP, TCP_NODELAY, [1], 4) = 0\n"
           "setsockopt(FD, SOL_SOCKET, SO_KEEPALIVE, [1], 4) = 0\n"
           "setsockopt(FD, SOL_TCP, TCP_KEEPINTVL, [15], 4) = 0\n"
           "setsockopt(FD, SOL_TCP, TCP_KEEPIDLE, [15], 4) = 0\n"
           + greetingSendLine() + "\nclose(FD) = 0\n";
}

// Every call the service could make on a connection, under the names this
// kernel gives them.
std::string connectionCallNames()
{
    const std::string send = greetingSendCall() == "sendto" ? "" : greetingSendCall() + ",";
    return "accept4,accept,setsockopt,getsockopt," + send
           + "sendto,sendmsg,write,writev,shutdown,close," + fcntlCall() + ",ioctl,epoll_ctl";
}

struct ClientWave {
    const char* name;
    std::size_t atOnce;  // connections in flight together
    int waves;
};

// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks printers up by
void PrintTo(const ClientWave& row, std::ostream* out)
{
    *out << row.name;
}

class ConnectionCalls : public StraceTest<ClientWave> {};

TEST_P(ConnectionCalls, AreTheOptionsOneWriteAndClose)
{
    const ClientWave& row = GetParam();
    if (const std::string why = raiseOpenFileLimit(row.atOnce + 64); !why.empty()) {
        return cannotRunHere(why);
    }
    // Only a hang bound: a wave of two hundred against a traced service
    // takes longer than a client's usual budget on a slow machine (an
    // emulated one, every call traced), and the row checks no speed.
    constexpr auto kWaveBudget = 60s;
    TracedService traced{quietTraceOf(connectionCallNames())};
    ASSERT_TRUE(startListening(traced.strace()));
    std::size_t clients = 0;
    for (int wave = 0; wave < row.waves; ++wave) {
        const std::vector<ClientResult> results =
            runConcurrentClients(row.atOnce, Endpoint::service(), kWaveBudget);
        for (const ClientResult& result : results) {
            ASSERT_TRUE(result.ending == ClientResult::Ending::endOfStream
                        && isGreetingLine(result.bytes))
                << "client " << clients << ": " << describe(result) << " \"" << result.bytes
                << "\"";
            ++clients;
        }
    }
    // The client sees its end of stream while the service's close is still
    // in the kernel: the trace is complete once it shows every close returned.
    const auto closed = [&traced] {
        const std::vector<std::string> connections = connectionsInTrace(traced.traceText());
        return std::count_if(connections.begin(), connections.end(), [](const std::string& calls) {
            return calls.ends_with("close(FD) = 0\n");
        });
    };
    const Deadline settle{kWaitBudget};
    while (closed() < static_cast<std::ptrdiff_t>(clients) && !settle.passed()) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string trace = finishedTrace(traced);
    const std::vector<std::string> connections = connectionsInTrace(trace);
    ASSERT_EQ(connections.size(), clients) << trace;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        ASSERT_EQ(connections[i], connectionCalls()) << "connection " << i;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, ConnectionCalls,
    ::testing::Values(ClientWave{"oneAtATime", 1, 20}, ClientWave{"manyInFlight", 200, 2}),
    RowName{});
// clang-format on

// --- the error texts ----------------------------------------------------

// The rule for the texts, written down again here apart from the service's
// table: the C library's description with its first letter lowered, with
// the named exceptions.
std::string expectedErrnoText(int number)
{
    if (number == 41 || number == 58 || number < 1 || number > 132) {
        return "errno " + std::to_string(number);
    }
    if (number == 73) {
        return "RFS specific error";
    }
    if (number == 116) {
        return "stale NFS file handle";
    }
    std::string text = errnoText(number);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

class ErrnoTexts : public StraceTest<int> {};

TEST_P(ErrnoTexts, EveryNumberReachesTheLineThroughBind)
{
    constexpr int kLast = 133;
    const std::size_t pool = static_cast<std::size_t>(GetParam());
    struct Run {
        int number;
        std::unique_ptr<TracedService> traced;
    };
    std::vector<Run> running;
    int next = 1;
    int checked = 0;
    const Deadline deadline{120s};
    while ((next <= kLast || !running.empty()) && !deadline.passed()) {
        while (next <= kLast && running.size() < pool) {
            running.push_back({next, std::make_unique<TracedService>(std::vector<std::string>{
                                         "-e", "trace=bind", "-e",
                                         "inject=bind:error=" + std::to_string(next)})});
            ++next;
        }
        for (auto run = running.begin(); run != running.end();) {
            SpawnedProcess& strace = run->traced->strace();
            const ExitStatus status = strace.poll();
            if (status.kind == ExitStatus::Kind::running) {
                ++run;
                continue;
            }
            EXPECT_EQ(status, ExitStatus::exited(0)) << "errno " << run->number;
            EXPECT_EQ(strace.stdoutText(),
                      errorLine("listen", "bind: " + expectedErrnoText(run->number)))
                << "errno " << run->number;
            EXPECT_EQ(strace.stderrText(), "") << "errno " << run->number;
            ++checked;
            run = running.erase(run);
        }
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(checked, kLast) << "the table did not finish in time";
}

// A few at a time: each run is a strace and a service start.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Strace, ErrnoTexts, ::testing::Values(6),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "pool" + std::to_string(row.param);
                         });
// clang-format on

// --- the first fatal accept error under load -------------------------------

class AcceptFaultUnderLoad : public StraceTest<int> {};

TEST_P(AcceptFaultUnderLoad, EndsWithTheLineAndNothingElse)
{
    constexpr std::size_t kInFlight = 200;
    if (const std::string why = roomForClients(kInFlight); !why.empty()) {
        return cannotRunHere(why);
    }
    const int when = GetParam();
    std::vector<std::string> options = quietTraceOf("accept4");
    options.insert(options.end(),
                   {"-e", "inject=accept4:error=EMFILE:when=" + std::to_string(when)});
    SpawnOptions base;
    base.rlimits = {{RLIMIT_NOFILE, 8192, 8192}};
    TracedService traced{options, base};
    ASSERT_TRUE(startListening(traced.strace()));

    LoadOptions load;
    load.inFlight = kInFlight;
    load.duration = 60s;
    load.serviceMayStop = true;
    load.keepGoing = [&traced] { return traced.strace().poll().kind == ExitStatus::Kind::running; };
    const LoadReport report = runMixedLoad(load);

    EXPECT_EQ(traced.strace().waitExit(kExitBudget), ExitStatus::exited(0));
    EXPECT_EQ(traced.strace().stdoutText(), errorLine("accept", "accept4: too many open files"));
    EXPECT_EQ(traced.strace().stderrText(), "");
    ASSERT_TRUE(report.setupError.empty()) << report.setupError;
    EXPECT_EQ(report.failed, 0U) << summary(report);
    // Every accept before the fault served at most one connection.
    const std::size_t lines = report.ones + report.twos;
    EXPECT_GT(lines, 0U) << summary(report);
    EXPECT_LT(lines, static_cast<std::size_t>(when)) << summary(report);
    EXPECT_EQ(injectedCalls(traced.traceText(), "accept4"), 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Strace, AcceptFaultUnderLoad, ::testing::Values(500, 5000),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "atCall" + std::to_string(row.param);
                         });
// clang-format on

// --- real descriptor limits --------------------------------------------------

struct DescriptorLimit {
    const char* name;
    rlim_t limit;
    const char* operation;
    const char* cause;
};

// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks printers up by
void PrintTo(const DescriptorLimit& row, std::ostream* out)
{
    *out << row.name;
}

class DescriptorLimitFault : public PrivateNetworkTestWithParam<DescriptorLimit> {};

// 0, 1 and 2 are open. With 4 descriptors the listener takes the last one
// (the backlog file cannot be opened, so 128 is used) and the first accept4
// finds none, even with no connection pending, since the kernel reserves
// the new descriptor before it looks at the queue. (With 3, the program
// cannot even be loaded; OutOfDescriptorsAtStart covers the listener.)
TEST_P(DescriptorLimitFault, IsReportedWithoutStrace)
{
    const DescriptorLimit& row = GetParam();
    SpawnOptions options;
    options.rlimits = {{RLIMIT_NOFILE, row.limit, row.limit}};
    SpawnedProcess service{options};
    ASSERT_TRUE(service.started()) << service.startError();
    EXPECT_EQ(service.waitExit(kExitBudget), ExitStatus::exited(0)) << service.stderrText();
    EXPECT_EQ(service.stdoutText(), errorLine(row.operation, row.cause));
    EXPECT_EQ(service.stderrText(), "");
    EXPECT_EQ(countTcpSockets(kServiceAddress, kServicePort, TcpState::listen), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rlimit, DescriptorLimitFault,
    ::testing::Values(DescriptorLimit{"fourDescriptors", 4, "accept", "accept4: too many open files"}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
