// Greetings whose send would block, made so by strace injecting EAGAIN
// into the service's real sendto calls: a parked greeting goes on within
// moments of its connection becoming writable even while the accept queue
// never empties, and a send that keeps failing although the connection is
// reported writable is retried at a bounded rate, not in a spin, until it
// goes through. The trace, with a timestamp on every send, tells how long
// each parked greeting waited and how often it was tried.
#include "client.hpp"
#include "greeting_check.hpp"
#include "mixed_load.hpp"
#include "private_network_test.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"
#include "traced_service.hpp"

#include <algorithm>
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

    [[nodiscard]] double waitedSeconds() const { return lastSeconds - firstSeconds; }
    [[nodiscard]] double attemptsPerSecond() const
    {
        return waitedSeconds() > 0 ? (attempts - 1) / waitedSeconds() : 0;
    }
};

// Every greeting the trace shows parked, from a trace of sendto written
// with -ttt. A descriptor's sends after a refused one belong to the same
// greeting until one goes through: a parked connection is not closed, so
// its number cannot be taken by another meanwhile.
std::vector<ParkedSend> parkedSends(const std::string& trace)
{
    std::vector<ParkedSend> done;
    std::map<int, ParkedSend> open;
    std::istringstream lines{trace};
    std::string line;
    while (std::getline(lines, line)) {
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
        ++parked.attempts;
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

// Every fiftieth send refused, after the first two hundred, under a flood of
// clients that keeps the accept queue full for the whole run: each parked
// greeting must go on within moments, not once the flood is over.
TEST_F(ParkedGreetingFault, ResumesWhileTheQueueNeverEmpties)
{
    constexpr std::size_t kInFlight = 200;
    constexpr auto kFlood = 4s;
    constexpr double kLongestWaitSeconds = 1.0;
    if (const std::string why = raiseOpenFileLimit(kInFlight + 256); !why.empty()) {
        return cannotRunHere("cannot open " + std::to_string(kInFlight)
                             + " clients at once: " + why);
    }
    SpawnOptions base;
    base.rlimits = {{RLIMIT_NOFILE, 8192, 8192}};
    TracedService traced{sendsTracedWith("200+50"), base};
    ASSERT_TRUE(startListening(traced.strace()));

    LoadOptions load;
    load.inFlight = kInFlight;
    load.duration = kFlood;
    load.mix = {ClientKind::reader};
    load.keepGoing = [&traced] { return traced.strace().poll().kind == ExitStatus::Kind::running; };
    const LoadReport report = runMixedLoad(load);
    ASSERT_TRUE(report.setupError.empty()) << report.setupError;
    EXPECT_EQ(report.failed, 0U) << summary(report);
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(traced.strace().stdoutText(), "");
    EXPECT_EQ(traced.strace().stderrText(), "");

    const std::vector<ParkedSend> parked = parkedSends(finishedTrace(traced));
    ASSERT_GE(parked.size(), 5U) << "too few greetings parked for the test to tell; "
                                 << summary(report);
    const auto longest = std::max_element(parked.begin(), parked.end(),
                                          [](const ParkedSend& a, const ParkedSend& b) {
                                              return a.waitedSeconds() < b.waitedSeconds();
                                          });
    EXPECT_LT(longest->waitedSeconds(), kLongestWaitSeconds)
        << parked.size() << " greetings parked; the longest, on descriptor " << longest->fd
        << ", waited " << longest->waitedSeconds() << " s";
    const auto unfinished = std::count_if(parked.begin(), parked.end(),
                                          [](const ParkedSend& send) { return !send.finished; });
    EXPECT_EQ(unfinished, 0) << "parked greetings never finished";
    std::cout << "[ measured ] " << parked.size() << " greetings parked, longest wait "
              << longest->waitedSeconds() * 1000 << " ms, " << report.correct()
              << " clients served\n";
}

// The first hundred sends refused: the first client's greeting parks, is
// reported writable, and its send keeps failing, as at the kernel's TCP
// memory limit. It must be tried about a hundred times a second at most,
// get its line once a send goes through, and not hold up a client that
// comes meanwhile (whose sends share the refusals).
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
    int attempts = 0;
    for (const ParkedSend& send : parked) {
        attempts += send.attempts - 1;
        EXPECT_TRUE(send.finished) << "descriptor " << send.fd;
        EXPECT_LE(send.attemptsPerSecond(), kMostAttemptsPerSecond)
            << "descriptor " << send.fd << ": " << send.attempts << " sends in "
            << send.waitedSeconds() << " s";
        std::cout << "[ measured ] descriptor " << send.fd << ": " << send.attempts << " sends in "
                  << send.waitedSeconds() * 1000 << " ms, " << send.attemptsPerSecond()
                  << " a second\n";
    }
    EXPECT_EQ(attempts, kRefused) << "every refusal should have fallen on a parked greeting";
}

// With no descriptor left for the epoll instance that holds such a
// connection back, it is closed unanswered, as one that epoll cannot take,
// rather than retried in a spin; the service goes on serving.
TEST_F(ParkedGreetingFault, ANotHeldBackConnectionIsClosedUnanswered)
{
    TracedService traced{{"-e", "trace=sendto,epoll_create1", "-e",
                          "inject=sendto:error=EAGAIN:when=1..2", "-e",
                          "inject=epoll_create1:error=EMFILE:when=2"}};
    ASSERT_TRUE(startListening(traced.strace()));

    const ClientResult refused = runClient();
    EXPECT_EQ(refused.ending, ClientResult::Ending::endOfStream) << describe(refused);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_TRUE(answersOneClient()) << "after the connection that could not be held back";
    EXPECT_EQ(traced.strace().poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(traced.strace().stdoutText(), "");
    EXPECT_EQ(traced.strace().stderrText(), "");
    const std::string trace = finishedTrace(traced);
    EXPECT_EQ(injectedCalls(trace, "epoll_create1"), 1) << trace;
    EXPECT_EQ(injectedCalls(trace, "sendto"), 2) << trace;
}

}  // namespace
}  // namespace greetline::systest
