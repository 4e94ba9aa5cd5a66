// Greetings whose send would block, made so by strace injecting EAGAIN
// into the service's real sendto calls, and finished by the writer thread:
// a parked greeting goes on within moments of its connection becoming
// writable even while the accept queue never empties; a send that keeps
// failing although the connection is reported writable is retried at a
// bounded rate, not in a spin, on the writer's own tick, with no other
// client needed to wake it, and many held back at once all go on at the
// next tick; where the writer cannot take a greeting, the connection is
// closed unanswered and the service goes on. The trace, with a timestamp on
// every send, tells how long each parked greeting waited and how often it
// was tried. strace counts injections per thread: "when=1..2" refuses the
// accept loop's first two sends and the writer's first two.
#include "client.hpp"
#include "emulation.hpp"
#include "greeting_check.hpp"
#include "mixed_load.hpp"
#include "private_network_test.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"
#include "traced_service.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace greetline::systest {
namespace {

constexpr auto kExitBudget = 20s;

// One greeting's sends from its first refused one to the one that went
// through, as the trace shows them.
struct ParkedSend {
    int fd = -1;
    double firstSeconds = 0;  // the refused send that parked it
    double lastSeconds = 0;  // the latest send, the successful one once finished
    int attempts = 0;  // every send of the line, the first and the last included
    bool finished = false;
    double resumedSeconds = 0;  // the first resumed send, which holds it back if refused

    [[nodiscard]] double waitedSeconds() const { return lastSeconds - firstSeconds; }
    // From its first resumed send on: how long it was held back, if it was.
    [[nodiscard]] double heldBackSeconds() const { return lastSeconds - resumedSeconds; }
    [[nodiscard]] double attemptsPerSecond() const
    {
        return waitedSeconds() > 0 ? (attempts - 1) / waitedSeconds() : 0;
    }
};

// The lines of a trace with every call whole: strace -f splits a call that
// another thread's call overlaps into "PID ... sendto(... <unfinished ...>"
// and "PID ... <... sendto resumed>...) = result"; the two are joined back,
// at the time the call began.
std::vector<std::string> wholeCalls(const std::string& trace)
{
    std::map<std::string, std::string> unfinished;  // by PID
    std::vector<std::string> calls;
    std::istringstream lines{trace};
    std::string line;
    while (std::getline(lines, line)) {
        const std::string pid = line.substr(0, line.find(' '));
        if (const std::size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[pid] = line.substr(0, cut);
            continue;
        }
        const std::size_t resumed = line.find(" resumed>");
        if (line.find("<... ") != std::string::npos && resumed != std::string::npos) {
            if (const auto begun = unfinished.find(pid); begun != unfinished.end()) {
                calls.push_back(begun->second + line.substr(resumed + 9));
                unfinished.erase(begun);
            }
            continue;
        }
        calls.push_back(line);
    }
    return calls;
}

// Every greeting the trace shows parked, from a trace of sendto written
// with -ttt. A descriptor's sends after a refused one belong to the same
// greeting until one goes through: a parked connection is not closed, so
// its number cannot be taken by another meanwhile.
std::vector<ParkedSend> parkedSends(const std::string& trace)
{
    std::vector<ParkedSend> done;
    std::map<int, ParkedSend> open;
    for (const std::string& line : wholeCalls(trace)) {
        const std::size_t call = line.find(" sendto(");
        if (call == std::string::npos) {
            continue;
        }
        const std::size_t stamp = line.rfind(' ', call - 1);
        const double seconds =
            std::stod(line.substr(stamp == std::string::npos ? 0 : stamp + 1, call));
        const int fd = std::stoi(line.substr(call + 8));
        const bool refused = line.find("(INJECTED)") != std::string::npos;
        auto found = open.find(fd);
        if (found == open.end()) {
            if (refused) {
                open[fd] = ParkedSend{fd, seconds, seconds, 1, false};
            }
            continue;
        }
        ParkedSend& parked = found->second;
        parked.lastSeconds = seconds;
        if (++parked.attempts == 2) {
            parked.resumedSeconds = seconds;
        }
        if (!refused) {
            parked.finished = true;
            done.push_back(parked);
            open.erase(found);
        }
    }
    for (const auto& [fd, parked] : open) {
        done.push_back(parked);
    }
    return done;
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

class ParkedGreetingFault : public PrivateNetworkTest {
protected:
    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (testStopped()) {
            return;
        }
        if (const std::string& why = straceUnavailableReason(); !why.empty()) {
            return cannotRunHere(why);
        }
    }

    // The service traced at every system call, as slow as strace makes
    // it, with only its sends written down, each with its time.
    static std::vector<std::string> sendsTracedWith(const std::string& injection)
    {
        return {"-ttt", "-e", "trace=sendto", "-e", "inject=sendto:error=EAGAIN:when=" + injection};
    }
};

template <class Row>
class ParkedGreetingFaultWithParam : public ParkedGreetingFault,
                                     public ::testing::WithParamInterface<Row> {};

// How long a parked greeting waited, by one of ParkedSend's measures.
using WaitOf = double (ParkedSend::*)() const;

// The longest wait of the parked greetings, each of which must have finished.
::testing::AssertionResult allFinishedWithin(const std::vector<ParkedSend>& parked, double seconds,
                                             std::size_t atLeast,
                                             WaitOf waitOf = &ParkedSend::waitedSeconds)
{
    if (parked.empty() || parked.size() < atLeast) {
        return ::testing::AssertionFailure()
               << parked.size() << " greetings parked, fewer than the " << atLeast
               << " the test needs to tell";
    }
    std::vector<double> waits;
    waits.reserve(parked.size());
    for (const ParkedSend& send : parked) {
        waits.push_back((send.*waitOf)());
    }
    const auto longest = std::max_element(waits.begin(), waits.end());
    const double longestWait = *longest;
    const std::size_t longestAt = static_cast<std::size_t>(longest - waits.begin());
    const auto middle = waits.begin() + static_cast<std::ptrdiff_t>(waits.size() / 2);
    std::nth_element(waits.begin(), middle, waits.end());
    std::cout << "[ measured ] " << parked.size() << " greetings parked, longest wait "
              << longestWait * 1000 << " ms, median " << *middle * 1000 << " ms\n";
    const auto unfinished = std::count_if(parked.begin(), parked.end(),
                                          [](const ParkedSend& send) { return !send.finished; });
    if (unfinished != 0) {
        return ::testing::AssertionFailure() << unfinished << " parked greetings never finished";
    }
    if (longestWait >= seconds) {
        return ::testing::AssertionFailure()
               << parked.size() << " greetings parked; the longest, on descriptor "
               << parked[longestAt].fd << ", waited " << longestWait << " s";
    }
    return ::testing::AssertionSuccess();
}

struct Flood {
    const char* name;
    const char* injection;  // which sends are refused
    std::size_t inFlight;
    // Long enough for the refusals to begin and recur, even with the
    // machine busy and every call traced.
    Clock::duration flood;
};

class FloodWithParkedGreetings : public ParkedGreetingFaultWithParam<Flood> {};

// Every fiftieth send refused, after the first ones, under a flood of
// clients that keeps the accept queue full for the whole run: each parked
// greeting must go on within moments, not once the flood is over.
TEST_P(FloodWithParkedGreetings, ResumesWhileTheQueueNeverEmpties)
{
    const Flood& row = GetParam();
    constexpr double kLongestWaitSeconds = 1.0;
    if (const std::string why = raiseOpenFileLimit(row.inFlight + 256); !why.empty()) {
        return cannotRunHere("cannot open " + std::to_string(row.inFlight)
                             + " clients at once: " + why);
    }
    SpawnOptions base;
    base.rlimits = {{RLIMIT_NOFILE, 8192, 8192}};
    TracedService traced{sendsTracedWith(row.injection), base};
    ASSERT_TRUE(startListening(traced.strace()));

    LoadOptions load;
    load.inFlight = row.inFlight;
    load.duration = row.flood;
    load.mix = {ClientKind::reader};
    load.keepGoing = [&traced] { return traced.strace().poll().kind == ExitStatus::Kind::running; };
    const LoadReport report = runMixedLoad(load);
    ASSERT_TRUE(report.setupError.empty()) << report.setupError;
    EXPECT_EQ(report.failed, 0U) << summary(report);
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(traced.strace().stdoutText(), "");
    EXPECT_EQ(traced.strace().stderrText(), "");

    const std::vector<ParkedSend> parked = parkedSends(finishedTrace(traced));
    EXPECT_TRUE(allFinishedWithin(parked, kLongestWaitSeconds, 5)) << summary(report);
    std::cout << "[ measured ] " << report.correct() << " clients served\n";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, FloodWithParkedGreetings,
    ::testing::Values(Flood{"twoHundredInFlight", "200+50", 200, 4s},
                      Flood{"twelveInFlight", "2000+50", 12, 12s}),
    RowName{});
// clang-format on

// The first hundred sends of the writer refused: the first client's greeting
// parks, is reported writable, and its send keeps failing, as at the
// kernel's TCP memory limit. It must be tried about a hundred times a second
// at most, get its line once a send goes through, and not hold up a client
// that comes meanwhile (whose sends share the refusals).
TEST_F(ParkedGreetingFault, ASendThatKeepsFailingIsRetriedAtABoundedRate)
{
    constexpr double kMostAttemptsPerSecond = 150;
    constexpr int kRefused = 100;
    TracedService traced{sendsTracedWith("1.." + std::to_string(kRefused))};
    ASSERT_TRUE(startListening(traced.strace()));

    ClientOptions patient;
    patient.budget = 20s;
    auto first = std::async(std::launch::async, [&patient] { return runClient(patient); });
    std::this_thread::sleep_for(200ms);
    auto second = std::async(std::launch::async, [&patient] { return runClient(patient); });
    for (auto* client : {&first, &second}) {
        const ClientResult result = client->get();
        EXPECT_EQ(result.ending, ClientResult::Ending::endOfStream) << describe(result);
        EXPECT_TRUE(isGreetingLine(result.bytes)) << "\"" << result.bytes << "\"";
    }
    // Past the refusals, the service serves as usual.
    EXPECT_TRUE(answersOneClient());
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(traced.strace().stdoutText(), "");

    const std::vector<ParkedSend> parked = parkedSends(finishedTrace(traced));
    ASSERT_FALSE(parked.empty()) << "no send was refused";
    int refusedRetries = 0;
    for (const ParkedSend& send : parked) {
        // The first send was the accept loop's, the last one went through.
        refusedRetries += send.attempts - 2;
        EXPECT_TRUE(send.finished) << "descriptor " << send.fd;
        // Only a send refused again after it was resumed has a rate.
        EXPECT_TRUE(send.attempts <= 2 || send.attemptsPerSecond() <= kMostAttemptsPerSecond)
            << "descriptor " << send.fd << ": " << send.attempts << " sends in "
            << send.waitedSeconds() << " s";
        std::cout << "[ measured ] descriptor " << send.fd << ": " << send.attempts << " sends in "
                  << send.waitedSeconds() * 1000 << " ms, " << send.attemptsPerSecond()
                  << " a second\n";
    }
    EXPECT_EQ(refusedRetries, kRefused) << "every refusal should have fallen on a parked greeting";
}

// A held-back greeting is retried on the writer's own tick: when a tick
// finds nothing writable (epoll_wait made to return 0 at the look), the next
// tick still comes, and a lone client gets its line at once, with no second
// client to wake anything.
TEST_F(ParkedGreetingFault, AFruitlessTickDoesNotStopTheTicks)
{
    constexpr auto kLongestWait = 500ms;
    TracedService traced{{"-e", "trace=sendto,epoll_wait", "-e",
                          "inject=sendto:error=EAGAIN:when=1..2", "-e",
                          "inject=epoll_wait:retval=0:when=3"}};
    ASSERT_TRUE(startListening(traced.strace()));

    ClientOptions patient;
    patient.budget = 5s;
    const auto start = std::chrono::steady_clock::now();
    const ClientResult lone = runClient(patient);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(lone.ending, ClientResult::Ending::endOfStream) << describe(lone);
    EXPECT_TRUE(isGreetingLine(lone.bytes)) << "\"" << lone.bytes << "\"";
    EXPECT_LT(waited, kLongestWait)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    const std::string trace = finishedTrace(traced);
    EXPECT_EQ(injectedCalls(trace, "sendto"), 3) << trace;
}

// Forty greetings held back at once, their first send refused by the
// accept loop and their first resumed send by the writer: each tick takes
// every one of them, so every line goes out within a few ticks of being
// held back (one a tick would take forty).
TEST_F(ParkedGreetingFault, ManyHeldBackAtOnceAllGoOnAtTheNextTicks)
{
    constexpr std::size_t kHeldBack = 40;
    constexpr double kLongestWaitSeconds = 0.3;
    if (const std::string why = raiseOpenFileLimit(kHeldBack + 64); !why.empty()) {
        return cannotRunHere(why);
    }
    TracedService traced{sendsTracedWith("1.." + std::to_string(kHeldBack))};
    ASSERT_TRUE(startListening(traced.strace()));

    const std::vector<ClientResult> results = runConcurrentClients(kHeldBack, Endpoint::service());
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i].ending == ClientResult::Ending::endOfStream
                    && isGreetingLine(results[i].bytes))
            << "client " << i << ": " << describe(results[i]) << " \"" << results[i].bytes << "\"";
    }
    const std::vector<ParkedSend> parked = parkedSends(finishedTrace(traced));
    EXPECT_TRUE(
        allFinishedWithin(parked, kLongestWaitSeconds, kHeldBack, &ParkedSend::heldBackSeconds));
}

// The writer's wait failing (as it might, injected) is no failure to accept:
// nothing is reported, the parked greeting is finished once a wait works,
// and the service serves on.
TEST_F(ParkedGreetingFault, AFailedWaitOfTheWriterIsNoAcceptFailure)
{
    // aarch64 has no epoll_wait system call: the C library's epoll_wait is
    // epoll_pwait there, and so is what qemu-user calls for it.
    const std::string wait = serviceRunsEmulated() ? "epoll_pwait" : "epoll_wait";
    TracedService traced{{"-e", "trace=sendto," + wait, "-e", "inject=sendto:error=EAGAIN:when=1",
                          "-e", "inject=" + wait + ":error=EINVAL:when=1..3"}};
    ASSERT_TRUE(startListening(traced.strace()));

    ClientOptions patient;
    patient.budget = 5s;
    const ClientResult parked = runClient(patient);
    EXPECT_EQ(parked.ending, ClientResult::Ending::endOfStream) << describe(parked);
    EXPECT_TRUE(isGreetingLine(parked.bytes)) << "\"" << parked.bytes << "\"";
    EXPECT_TRUE(answersOneClient()) << "after the failed waits";
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(traced.strace().stdoutText(), "");
    EXPECT_EQ(traced.strace().stderrText(), "");
    EXPECT_EQ(injectedCalls(finishedTrace(traced), wait), 3);
}

struct WriterFault {
    const char* name;
    const char* injection;
    const char* call;  // the call the trace must show failing
    int unanswered;  // which of three clients, one after another, gets nothing
};

class WriterCannotTakeIt : public ParkedGreetingFaultWithParam<WriterFault> {};

// A parked greeting cannot be handed to the writer: its connection is
// closed unanswered, rather than retried in a spin or left open, and the
// service goes on; the next greeting that parks gets there and is finished.
TEST_P(WriterCannotTakeIt, TheConnectionIsClosedUnanswered)
{
    const WriterFault& row = GetParam();
    if (std::string_view{row.call} == "clone3" && kThreadSanitizerBuild) {
        return skipInThisBuild("ThreadSanitizer starts a thread of its own with the first clone3");
    }
    if (std::string_view{row.call} == "clone3" && serviceRunsEmulated()) {
        return skipUnderEmulation("qemu-user starts a thread of its own with the first clone3");
    }
    TracedService traced{{"-e", std::string{"trace=sendto,"} + row.call, "-e",
                          "inject=sendto:error=EAGAIN:when=1..2", "-e",
                          std::string{"inject="} + row.injection}};
    ASSERT_TRUE(startListening(traced.strace()));

    for (int client = 1; client <= 3; ++client) {
        const ClientResult result = runClient();
        EXPECT_EQ(result.ending, ClientResult::Ending::endOfStream)
            << "client " << client << ": " << describe(result);
        if (client == row.unanswered) {
            EXPECT_EQ(result.bytes, "") << "client " << client;
        } else {
            EXPECT_TRUE(isGreetingLine(result.bytes))
                << "client " << client << ": \"" << result.bytes << "\"";
        }
    }
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(traced.strace().stdoutText(), "");
    EXPECT_EQ(traced.strace().stderrText(), "");
    const std::string trace = finishedTrace(traced);
    EXPECT_EQ(injectedCalls(trace, row.call), 1) << trace;
}

// The first parked greeting starts the writer; the accept loop's second
// epoll_ctl is the hand-over of the second (the writer's own first one
// holds back the first greeting, whose resumed sends are refused too).
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, WriterCannotTakeIt,
    ::testing::Values(
        WriterFault{"noEpollForParked", "epoll_create1:error=EMFILE:when=1", "epoll_create1", 1},
        WriterFault{"noEpollForHeldBack", "epoll_create1:error=EMFILE:when=2", "epoll_create1", 1},
        WriterFault{"threadCannotStart", "clone3:error=EAGAIN:when=1", "clone3", 1},
        WriterFault{"epollRefusesTheHandOver", "epoll_ctl:error=ENOMEM:when=2", "epoll_ctl", 2}),
    RowName{});
// clang-format on

struct SignalAfterParking {
    const char* name;
    int signal;
    ExitStatus expected;
};

class SignalsOnceTheWriterRuns : public ParkedGreetingFaultWithParam<SignalAfterParking> {};

// Once a greeting has parked, the writer thread exists; it blocks every
// signal, so the process's signals act exactly as before.
TEST_P(SignalsOnceTheWriterRuns, EndTheServiceAsTabled)
{
    const SignalAfterParking& row = GetParam();
    if (row.expected == ExitStatus::exited(2) && kThreadSanitizerBuild) {
        return skipInThisBuild(
            "ThreadSanitizer runs a handler only once the intercepted call the "
            "thread sleeps in returns, and the idle service sleeps in accept4");
    }
    TracedService traced{sendsTracedWith("1")};
    ASSERT_TRUE(startListening(traced.strace()));
    ASSERT_TRUE(answersOneClient()) << "the parked greeting";
    const pid_t service = traced.servicePid();
    ASSERT_GT(service, 0);
    ASSERT_EQ(::kill(service, row.signal), 0);
    const ExitStatus status = traced.strace().waitExit(kExitBudget);
    EXPECT_EQ(status, row.expected) << describe(status);
    EXPECT_EQ(traced.strace().stdoutText(), "");
    const std::string report = row.signal == SIGQUIT ? "SIGQUIT: quit\n" : "";
    EXPECT_EQ(traced.strace().stderrText(), report);
    EXPECT_EQ(injectedCalls(traced.traceText(), "sendto"), 2)
        << "the accept loop's and the writer's";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, SignalsOnceTheWriterRuns,
    ::testing::Values(SignalAfterParking{"SIGTERM", SIGTERM, ExitStatus::killed(SIGTERM)},
                      SignalAfterParking{"SIGQUIT", SIGQUIT, ExitStatus::exited(2)},
                      SignalAfterParking{"SIGINT", SIGINT, ExitStatus::killed(SIGINT)}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
