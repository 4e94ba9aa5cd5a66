// The service as the init of a PID namespace, as in a container without an
// init of its own (`podman run`, `unshare --pid --fork`). The kernel drops
// every signal that an init leaves at its default action, from inside the
// namespace and from the host alike; the signals that end the service must
// end it there too, at once, with the status a shell reports for a death by
// that signal, 128 plus its number.
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace greetline::systest {
namespace {

using systest::PrintTo;

constexpr auto kEndBudget = 2s;
constexpr auto kStaysFor = 300ms;

struct InitCase {
    const char* name;
    int signal;
    std::vector<int> ignoredAtStart;
    ExitStatus expected;  // running: it must go on serving
};

// The one child of the process, read from /proc; -1 if there is none yet.
pid_t onlyChild(pid_t parent, Clock::duration budget)
{
    const Deadline deadline{budget};
    while (!deadline.passed()) {
        std::ifstream children{"/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent)
                               + "/children"};
        pid_t child = -1;
        if (children >> child) {
            return child;
        }
        std::this_thread::sleep_for(2ms);
    }
    return -1;
}

// The process's number inside its own PID namespace (the last of NSpid).
long innermostPid(pid_t pid)
{
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("NSpid:", 0) == 0) {
            return std::stol(line.substr(line.find_last_of(" \t") + 1));
        }
    }
    return -1;
}

class InitOfPidNamespace : public PrivateNetworkTestWithParam<InitCase> {
protected:
    void SetUp() override
    {
        PrivateNetworkTestWithParam<InitCase>::SetUp();
        if (testStopped()) {
            return;
        }
        if (const std::string why = toolMissingReason("unshare", "util-linux"); !why.empty()) {
            return cannotRunHere(why);
        }
    }
};

TEST_P(InitOfPidNamespace, EndingSignalsStillEndIt)
{
    const InitCase& row = GetParam();
    // Every row that ends the service ends it through a handler here.
    if (row.expected.kind == ExitStatus::Kind::exited && kThreadSanitizerBuild) {
        return skipInThisBuild(
            "ThreadSanitizer runs a handler only once the intercepted call the "
            "thread sleeps in returns, and the idle service sleeps in accept4");
    }
    SpawnOptions options;
    // unshare waits for its child and exits with its status; --kill-child
    // ends the service should unshare be killed.
    options.argv = {findTool("unshare"), "--pid", "--fork", "--kill-child", serviceBinary()};
    options.ignoredSignals = row.ignoredAtStart;
    SpawnedProcess unshare{options};
    ASSERT_TRUE(unshare.started()) << unshare.startError();
    if (!unshare.waitListening()) {
        return cannotRunHere("unshare --pid --fork: " + describe(unshare.poll()) + ", "
                             + unshare.stderrText());
    }
    const pid_t init = onlyChild(unshare.pid(), kWaitBudget);
    ASSERT_GT(init, 0) << "no child of unshare";
    ASSERT_EQ(innermostPid(init), 1) << "the service is not the namespace's init";
    ASSERT_TRUE(answersOneClient()) << "before the signal";

    // From the host's namespace, as `podman stop` or `kill` on the host.
    ASSERT_EQ(::kill(init, row.signal), 0);
    if (row.expected.kind == ExitStatus::Kind::running) {
        std::this_thread::sleep_for(kStaysFor);
        EXPECT_TRUE(answersOneClient()) << "after the signal";
        EXPECT_EQ(unshare.poll().kind, ExitStatus::Kind::running);
    } else {
        const ExitStatus status = unshare.waitExit(kEndBudget);
        EXPECT_EQ(status, row.expected) << describe(status);
    }
    EXPECT_EQ(unshare.stdoutText(), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Signals, InitOfPidNamespace,
    ::testing::Values(
        InitCase{"SIGTERM", SIGTERM, {}, ExitStatus::exited(128 + SIGTERM)},
        InitCase{"SIGTERM_ignoredAtStart", SIGTERM, {SIGTERM}, ExitStatus::exited(128 + SIGTERM)},
        InitCase{"SIGHUP", SIGHUP, {}, ExitStatus::exited(128 + SIGHUP)},
        InitCase{"SIGINT", SIGINT, {}, ExitStatus::exited(128 + SIGINT)},
        InitCase{"SIGHUP_ignoredAtStart", SIGHUP, {SIGHUP}, ExitStatus{}},
        InitCase{"SIGINT_ignoredAtStart", SIGINT, {SIGINT}, ExitStatus{}},
        InitCase{"SIGQUIT", SIGQUIT, {}, ExitStatus::exited(2)},
        InitCase{"SIGUSR1", SIGUSR1, {}, ExitStatus{}}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
