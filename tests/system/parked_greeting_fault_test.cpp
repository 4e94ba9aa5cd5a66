// Greetings whose send would block, made so by strace injecting EAGAIN
// into the service's real send calls (sendto, or send where the kernel has
// it: call_names.hpp), and finished by the writer thread:
// a parked greeting goes on within moments of its connection becoming
// writable even while the accept queue never empties; a send that keeps
// failing although the connection is reported writable is retried a tick
// or two apart, not in a spin, with no other client needed to wake it, and
// many held back at once all go on; once nothing is held back the writer
// sleeps; a failing wait pauses; a partial send goes on where it stopped;
// where the writer cannot take a greeting, the connection is closed
// unanswered, nothing is left behind, and the service goes on; signals aimed
// at the writer act as tabled. The trace, with a timestamp on every send,
// tells how long each parked greeting waited and how often it was tried.
// strace counts injections per thread: "when=1..2" refuses the accept
// loop's first two sends and the writer's first two.
#include "call_names.hpp"
#include "client.hpp"
#include "emulation.hpp"
#include "greeting_check.hpp"
#include "mixed_load.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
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
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace greetline::systest {
namespace {

constexpr auto kExitBudget = 20s;
// As the service names its writer thread, for ps -L and top -H.
constexpr const char* kWriterThreadName = "greeting-writer";

// One greeting's sends from its first refused one to the one that went
// through, as the trace shows them.
struct ParkedSend {
    int fd = -1;
    double firstSeconds = 0;  // the refused send that parked it
    double lastSeconds = 0;  // the latest send, the successful one once finished
    int attempts = 0;  // every send of the line, the first and the last included
    bool finished = false;
    double resumedSeconds = 0;  // the first resumed send, which holds it back if refused
    std::vector<double> sendSeconds;  // every send of the line, in order

    [[nodiscard]] double waitedSeconds() const { return lastSeconds - firstSeconds; }
    // From its first resumed send on: how long it was held back, if it was.
    [[nodiscard]] double heldBackSeconds() const { return lastSeconds - resumedSeconds; }
    [[nodiscard]] double attemptsPerSecond() const
    {
        return waitedSeconds() > 0 ? (attempts - 1) / waitedSeconds() : 0;
    }
};

// Every greeting the trace shows parked, from a trace of the sends written
// with -ttt. A descriptor's sends after a refused one belong to the same
// greeting until one goes through: a parked connection is not closed, so
// its number cannot be taken by another meanwhile.
std::vector<ParkedSend> parkedSends(const std::string& trace)
{
    std::vector<ParkedSend> done;
    std::map<int, ParkedSend> open;
    const std::string sendCall = " " + greetingSendCall() + "(";
    for (const std::string& line : wholeCallLines(trace)) {
        const std::size_t call = line.find(sendCall);
        if (call == std::string::npos) {
            continue;
        }
        const std::size_t stamp = line.rfind(' ', call - 1);
        const double seconds =
            std::stod(line.substr(stamp == std::string::npos ? 0 : stamp + 1, call));
        const int fd = std::stoi(line.substr(call + sendCall.size()));
        const bool refused = line.find("(INJECTED)") != std::string::npos;
        auto found = open.find(fd);
        if (found == open.end()) {
            if (refused) {
                open[fd] = ParkedSend{fd, seconds, seconds, 1, false, 0, {seconds}};
            }
            continue;
        }
        ParkedSend& parked = found->second;
        parked.lastSeconds = seconds;
        parked.sendSeconds.push_back(seconds);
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

// From the first to the last of the refused sends that parked the
// greetings: the accept loop's, one a greeting.
double firstSendsSpan(const std::vector<ParkedSend>& parked)
{
    if (parked.empty()) {
        return 0;
    }
    const auto [earliest, latest] = std::minmax_element(
        parked.begin(), parked.end(), [](const ParkedSend& one, const ParkedSend& other) {
            return one.firstSeconds < other.firstSeconds;
        });
    return latest->firstSeconds - earliest->firstSeconds;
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

// The pauses between one greeting's resumed sends, every one refused but
// perhaps the last: the first send was the accept loop's, the second the
// writer's first.
std::vector<double> retryGaps(const ParkedSend& send)
{
    std::vector<double> gaps;
    for (std::size_t i = 2; i < send.sendSeconds.size(); ++i) {
        gaps.push_back(send.sendSeconds[i] - send.sendSeconds[i - 1]);
    }
    return gaps;
}

double medianOf(std::vector<double> values)
{
    // Empty first: the middle of no values is no element to read.
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// One call of a trace written with -f -ttt: the thread that made it, when
// it began, and the call itself from its name on.
struct TimedCall {
    std::string tid;
    double seconds = 0;
    std::string call;
};

std::vector<TimedCall> timedCalls(const std::string& trace)
{
    std::vector<TimedCall> calls;
    for (const std::string& line : wholeCallLines(trace)) {
        std::istringstream fields{line};
        TimedCall timed;
        std::string stamp;
        if (fields >> timed.tid >> stamp && std::getline(fields >> std::ws, timed.call)
            && timed.call.find('(') != std::string::npos && !timed.call.starts_with("+++")) {
            timed.seconds = std::stod(stamp);
            calls.push_back(timed);
        }
    }
    return calls;
}

// The wall clock as strace -ttt writes it, in seconds since the epoch.
double wallClockSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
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
        const std::string& send = greetingSendCall();
        return {"-ttt", "-e", "trace=" + send, "-e",
                "inject=" + send + ":error=EAGAIN:when=" + injection};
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
    // Clients enough for the refusals to begin and recur ten times: the
    // flood goes on past its time until they have started, where a slow
    // machine (an emulated one, every call traced) serves fewer in it.
    std::size_t leastClients;
};

class FloodWithParkedGreetings : public ParkedGreetingFaultWithParam<Flood> {};

// Every fiftieth send refused, after the first ones, under a flood of
// clients that keeps the accept queue full for the whole run: each parked
// greeting must go on within moments, not once the flood is over.
TEST_P(FloodWithParkedGreetings, ResumesWhileTheQueueNeverEmpties)
{
    const Flood& row = GetParam();
    constexpr double kLongestWaitSeconds = 1.0;
    if (const std::string why = roomForClients(row.inFlight); !why.empty()) {
        return cannotRunHere(why);
    }
    SpawnOptions base;
    base.rlimits = {{RLIMIT_NOFILE, 8192, 8192}};
    TracedService traced{sendsTracedWith(row.injection), base};
    ASSERT_TRUE(startListening(traced.strace()));

    LoadOptions load;
    load.inFlight = row.inFlight;
    load.duration = row.flood;
    load.leastClients = row.leastClients;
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
    ::testing::Values(Flood{"twoHundredInFlight", "200+50", 200, 4s, 200 + 10 * 50},
                      Flood{"twelveInFlight", "2000+50", 12, 12s, 2000 + 10 * 50}),
    RowName{});
// clang-format on

// The first hundred sends of the writer refused: the first client's greeting
// parks, is reported writable, and its send keeps failing, as at the
// kernel's TCP memory limit. It must be tried about a hundred times a second
// at most, get its line once a send goes through, and not hold up a client
// that comes meanwhile (whose sends share the refusals). Retries come a tick
// or two apart (10 ms) and never at once, as in a spin, where strace shows
// them a fraction of a millisecond apart.
TEST_F(ParkedGreetingFault, ASendThatKeepsFailingIsRetriedAtABoundedRate)
{
    constexpr double kMostAttemptsPerSecond = 150;
    constexpr double kShortestGapSeconds = 0.002;
    constexpr double kLongestMedianGapSeconds = 0.035;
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

    std::vector<double> gaps;
    for (const ParkedSend& send : parked) {
        const std::vector<double> own = retryGaps(send);
        gaps.insert(gaps.end(), own.begin(), own.end());
    }
    ASSERT_GE(gaps.size(), 50U) << "too few retries to tell their pace";
    const double shortest = *std::min_element(gaps.begin(), gaps.end());
    const double median = medianOf(gaps);
    std::cout << "[ measured ] " << gaps.size() << " retries, gaps shortest " << shortest * 1000
              << " ms, median " << median * 1000 << " ms\n";
    EXPECT_GE(shortest, kShortestGapSeconds) << "a retry at once: the writer spins";
    EXPECT_LE(median, kLongestMedianGapSeconds) << "retries slower than a tick or two";
}

// Once nothing is held back the writer sleeps in its wait with no timeout:
// a writer that went on waking every tick would cost a hundred wake-ups a
// second for the rest of the process's life. The greeting is refused by the
// accept loop and three times by the writer, then finished; in the half
// second after that the writer's thread makes no call at all.
TEST_F(ParkedGreetingFault, TheWriterSleepsOnceNothingIsHeldBack)
{
    constexpr auto kSettle = 100ms;
    constexpr auto kQuiet = 500ms;
    const std::string& wait = epollWaitCall();
    const std::string& send = greetingSendCall();
    TracedService traced{{"-ttt", "-e", "trace=" + send + ",clock_nanosleep,nanosleep," + wait,
                          "-e", "inject=" + send + ":error=EAGAIN:when=1..3"}};
    ASSERT_TRUE(startListening(traced.strace()));

    ClientOptions patient;
    patient.budget = 5s;
    const ClientResult held = runClient(patient);
    EXPECT_EQ(held.ending, ClientResult::Ending::endOfStream) << describe(held);
    EXPECT_TRUE(isGreetingLine(held.bytes)) << "\"" << held.bytes << "\"";
    std::this_thread::sleep_for(kSettle);
    const double quietFrom = wallClockSeconds();
    std::this_thread::sleep_for(kQuiet);
    const double quietUntil = wallClockSeconds();

    const std::string trace = finishedTrace(traced);
    EXPECT_EQ(injectedCalls(trace, send), 4) << trace;
    const std::vector<TimedCall> calls = timedCalls(trace);
    const auto waitOfWriter = std::find_if(calls.begin(), calls.end(), [&wait](const TimedCall& c) {
        return c.call.starts_with(wait + "(");
    });
    ASSERT_NE(waitOfWriter, calls.end()) << "no wait of the writer in the trace:\n" << trace;
    const std::string writer = waitOfWriter->tid;
    const auto woken = std::count_if(calls.begin(), calls.end(), [&](const TimedCall& c) {
        return c.tid == writer && c.seconds >= quietFrom && c.seconds < quietUntil;
    });
    EXPECT_EQ(woken, 0) << "calls of the writer while nothing was parked:\n" << trace;
}

// A send that takes only part of the line leaves the rest to the writer,
// which goes on from there at every later send. strace makes the first
// three sends of each thread report two bytes taken without sending them,
// so the client must receive exactly the last three bytes of its line,
// after sends of 11, 9, 7, 5 and 3 bytes: the accept loop's, then the
// writer's. A line sent again from an earlier byte, at the hand-over or at
// a later send, would reach it longer (from a real partial send, as a
// doubled prefix).
TEST_F(ParkedGreetingFault, APartialSendGoesOnWhereItStopped)
{
    const std::string& send = greetingSendCall();
    TracedService traced{{"-e", "trace=" + send, "-e", "inject=" + send + ":retval=2:when=1..3"}};
    ASSERT_TRUE(startListening(traced.strace()));

    ClientOptions patient;
    patient.budget = 5s;
    const ClientResult client = runClient(patient);
    EXPECT_EQ(client.ending, ClientResult::Ending::endOfStream) << describe(client);
    EXPECT_TRUE(client.bytes == "1:\n" || client.bytes == "2:\n") << "\"" << client.bytes << "\"";
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);

    const std::string trace = finishedTrace(traced);
    std::vector<int> lengths;
    for (const std::string& call : tracedCalls(trace)) {
        // sendto(5, "200 smtp1:\n", 11, MSG_NOSIGNAL, NULL, 0) = 2 (INJECTED)
        const std::size_t length = call.find("\", ");
        if (call.starts_with(send + "(") && length != std::string::npos) {
            lengths.push_back(std::stoi(call.substr(length + 3)));
        }
    }
    EXPECT_EQ(lengths, (std::vector<int>{11, 9, 7, 5, 3})) << trace;
}

// The writer writes down a partial send's progress in the connection's
// registration. Where epoll will not take it (its second update, made to
// fail), the registration still holds the offset of the send before, and
// a send from there would give the client bytes it already has: the
// connection is closed instead, with the rest of its line unsent. Every
// send the client could see is injected here (none reaches it), so the
// client must get no byte at all; a line sent again from the stale offset
// reaches it as "tp1:\n" or "tp2:\n".
TEST_F(ParkedGreetingFault, ProgressThatCannotBeWrittenDownClosesTheConnection)
{
    const std::string& send = greetingSendCall();
    TracedService traced{{"-e", "trace=" + send + ",epoll_ctl", "-e",
                          "inject=" + send + ":retval=2:when=1..3", "-e",
                          "inject=epoll_ctl:error=ENOMEM:when=2"}};
    ASSERT_TRUE(startListening(traced.strace()));

    ClientOptions patient;
    patient.budget = 5s;
    const ClientResult client = runClient(patient);
    EXPECT_EQ(client.ending, ClientResult::Ending::endOfStream) << describe(client);
    EXPECT_EQ(client.bytes, "") << "a line sent again from an earlier offset";
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
    const pid_t service = traced.servicePid();
    ASSERT_GT(service, 0);
    EXPECT_EQ(countOpenFdsTo(service, "socket:"), 1) << "the listener alone";

    // The accept loop's send and hand-over, then the writer's two sends,
    // each followed by an update, the second of them refused.
    const std::string trace = finishedTrace(traced);
    EXPECT_EQ(injectedCalls(trace, "epoll_ctl"), 1) << trace;
    EXPECT_EQ(injectedCalls(trace, send), 3) << trace;
}

// A held-back greeting is retried by the writer on its own: when a wait
// between two retries finds nothing (the wait made to return 0 at its
// third call), the retries still go on, and a lone client gets its line at
// once, with no second client to wake anything.
TEST_F(ParkedGreetingFault, AFruitlessTickDoesNotStopTheTicks)
{
    constexpr auto kLongestWait = 500ms;
    const std::string& send = greetingSendCall();
    const std::string& wait = epollWaitCall();
    TracedService traced{{"-e", "trace=" + send + "," + wait, "-e",
                          "inject=" + send + ":error=EAGAIN:when=1..2", "-e",
                          "inject=" + wait + ":retval=0:when=3"}};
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
    EXPECT_EQ(injectedCalls(trace, send), 3) << trace;
    EXPECT_EQ(injectedCalls(trace, wait), 1) << trace;
}

// Forty greetings held back at once, their first send refused by the
// accept loop and their first resumed send by the writer: each pass takes
// every one of them, so every line goes out within a few pauses of being
// held back (one a pause would take forty). The bound allows, besides the
// pauses, what a pass over forty sends costs on this machine, measured in
// the same run as the span of the accept loop's forty first sends, in
// which the writer has no part: a few milliseconds where it is fast, which
// leaves the bound as it was, and more where every traced call is slow (an
// emulated machine), where the writer's pass is as slow.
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
    const double passSeconds = firstSendsSpan(parked);
    std::cout << "[ measured ] the accept loop's first sends took " << passSeconds * 1000
              << " ms\n";
    EXPECT_TRUE(allFinishedWithin(parked, kLongestWaitSeconds + passSeconds, kHeldBack,
                                  &ParkedSend::heldBackSeconds));
}

// The writer's wait failing (as it might, injected) is no failure to accept:
// nothing is reported, the parked greeting is finished once a wait works,
// and the service serves on. A wait that keeps failing is tried again only
// after a pause, never in a spin.
TEST_F(ParkedGreetingFault, AFailedWaitOfTheWriterIsNoAcceptFailure)
{
    constexpr int kFailedWaits = 10;
    constexpr double kShortestGapSeconds = 0.005;
    const std::string& wait = epollWaitCall();
    const std::string& send = greetingSendCall();
    TracedService traced{
        {"-ttt", "-e", "trace=" + send + "," + wait, "-e",
         "inject=" + send + ":error=EAGAIN:when=1", "-e",
         "inject=" + wait + ":error=EINVAL:when=1.." + std::to_string(kFailedWaits)}};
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
    const std::string trace = finishedTrace(traced);
    EXPECT_EQ(injectedCalls(trace, wait), kFailedWaits);
    std::vector<double> failedAt;
    for (const TimedCall& call : timedCalls(trace)) {
        if (call.call.starts_with(wait + "(")
            && call.call.find("(INJECTED)") != std::string::npos) {
            failedAt.push_back(call.seconds);
        }
    }
    for (std::size_t i = 1; i < failedAt.size(); ++i) {
        EXPECT_GE(failedAt[i] - failedAt[i - 1], kShortestGapSeconds)
            << "failed wait " << i + 1 << " came at once after the one before:\n"
            << trace;
    }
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
    const bool startsAThread = std::string_view{row.call} == kThreadStartCalls;
    if (startsAThread && kThreadSanitizerBuild) {
        return skipInThisBuild("ThreadSanitizer starts a thread of its own with the first clone3");
    }
    if (startsAThread && serviceRunsEmulated()) {
        return skipUnderEmulation("qemu-user starts a thread of its own with the first clone3");
    }
    const std::string& send = greetingSendCall();
    TracedService traced{{"-e", "trace=" + send + "," + row.call, "-e",
                          "inject=" + send + ":error=EAGAIN:when=1..2", "-e",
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
    // Nothing of the writer that could not start or take the connection
    // stays behind: one writer thread, its one epoll instance, and no
    // socket but the listener, every connection closed.
    const pid_t service = traced.servicePid();
    ASSERT_GT(service, 0);
    EXPECT_EQ(threadsNamed(service, kWriterThreadName).size(), 1U);
    EXPECT_EQ(countOpenFdsTo(service, "anon_inode:[eventpoll]"), 1);
    EXPECT_EQ(countOpenFdsTo(service, "socket:"), 1) << "the listener alone";
    const std::string trace = finishedTrace(traced);
    EXPECT_EQ(injectedCalls(trace, row.call), 1) << trace;
}

// The first parked greeting starts the writer; the accept loop's second
// epoll_ctl is the hand-over of the second. The service starts no thread
// but the writer, so the first clone or clone3, whichever the C library
// makes, is the writer's.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, WriterCannotTakeIt,
    ::testing::Values(
        WriterFault{"noEpollInstance", "epoll_create1:error=EMFILE:when=1", "epoll_create1", 1},
        WriterFault{"threadCannotStart", "clone,clone3:error=EAGAIN:when=1", kThreadStartCalls, 1},
        WriterFault{"epollRefusesTheHandOver", "epoll_ctl:error=ENOMEM:when=2", "epoll_ctl", 2}),
    RowName{});
// clang-format on

enum class Aim {
    process,  // kill(2): any thread that does not block it takes it
    writer,  // tgkill(2) to the writer's thread alone
};

struct SignalAfterParking {
    const char* name;
    int signal;
    Aim aim;
    ExitStatus expected;  // running: it must go on serving
};

class SignalsOnceTheWriterRuns : public ParkedGreetingFaultWithParam<SignalAfterParking> {};

// Once a greeting has parked, the writer thread exists. A signal sent to
// the process, or aimed at the writer's thread alone, acts as tabled: an
// ending signal ends the service, a quit-type one reports, and an ignored
// one is discarded, never left pending in the writer's thread, where queued
// ones would count against the user's queued-signal limit for good.
TEST_P(SignalsOnceTheWriterRuns, ActAsTabled)
{
    constexpr int kQueued = 20;
    const SignalAfterParking& row = GetParam();
    if (row.expected == ExitStatus::exited(2) && kThreadSanitizerBuild) {
        return skipInThisBuild(
            "ThreadSanitizer runs a handler only once the intercepted call the "
            "thread sleeps in returns, and the idle service sleeps in accept4");
    }
    if (emulatorMisdeliversUnderLoad(row.signal)) {
        return skipUnderEmulation(
            "qemu-user does not take a burst of this signal as the kernel does");
    }
    TracedService traced{sendsTracedWith("1")};
    ASSERT_TRUE(startListening(traced.strace()));
    ASSERT_TRUE(answersOneClient()) << "the parked greeting";
    const pid_t service = traced.servicePid();
    ASSERT_GT(service, 0);
    const std::vector<pid_t> writers = threadsNamed(service, kWriterThreadName);
    ASSERT_EQ(writers.size(), 1U) << "one writer thread, started by the parked greeting";
    const pid_t writer = writers[0];
    const bool ends = row.expected.kind != ExitStatus::Kind::running;
    for (int sent = 0; sent < (ends ? 1 : kQueued); ++sent) {
        ASSERT_EQ(row.aim == Aim::process
                      ? ::kill(service, row.signal)
                      : static_cast<int>(::syscall(SYS_tgkill, service, writer, row.signal)),
                  0);
    }
    if (!ends) {
        EXPECT_TRUE(answersOneClient()) << "after the signals";
        // A traced thread takes even an ignored signal through strace, one
        // at a time, before it is discarded: give it the moment that needs.
        const Deadline deadline{2s};
        while ((pendingSignals(service, writer) | pendingSignals(service)) != 0
               && !deadline.passed()) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(pendingSignals(service, writer), 0U) << "pending in the writer's thread";
        EXPECT_EQ(pendingSignals(service), 0U);
        EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
        EXPECT_EQ(traced.strace().stdoutText(), "");
        EXPECT_EQ(traced.strace().stderrText(), "");
        return;
    }
    const ExitStatus status = traced.strace().waitExit(kExitBudget);
    EXPECT_EQ(status, row.expected) << describe(status);
    EXPECT_EQ(traced.strace().stdoutText(), "");
    const std::string report = row.signal == SIGQUIT ? "SIGQUIT: quit\n" : "";
    EXPECT_EQ(traced.strace().stderrText(), report);
    EXPECT_EQ(injectedCalls(traced.traceText(), greetingSendCall()), 2)
        << "the accept loop's and the writer's";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Strace, SignalsOnceTheWriterRuns,
    ::testing::Values(
        SignalAfterParking{"SIGTERM", SIGTERM, Aim::process, ExitStatus::killed(SIGTERM)},
        SignalAfterParking{"SIGQUIT", SIGQUIT, Aim::process, ExitStatus::exited(2)},
        SignalAfterParking{"SIGINT", SIGINT, Aim::process, ExitStatus::killed(SIGINT)},
        SignalAfterParking{"SIGTERM_atTheWriter", SIGTERM, Aim::writer, ExitStatus::killed(SIGTERM)},
        SignalAfterParking{"SIGQUIT_atTheWriter", SIGQUIT, Aim::writer, ExitStatus::exited(2)},
        SignalAfterParking{"SIGUSR1_atTheWriter", SIGUSR1, Aim::writer, ExitStatus{}},
        SignalAfterParking{"SIGRTMIN2_atTheWriter", 36, Aim::writer, ExitStatus{}}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
