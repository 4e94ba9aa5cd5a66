#pragma once

#include "deadline.hpp"
#include "owned_fd.hpp"

#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace greetline::systest {

// Path of the service binary under test (set by the build).
const char* serviceBinary();

enum class StdinMode {
    devNull,  // /dev/null
    pipeWithData,  // a pipe holding stdinData, write end kept open by the test
    closed,  // descriptor 0 not open at all
};

enum class StdoutMode {
    captured,  // a pipe the test reads
    readerGone,  // a pipe whose read end is closed before the child starts
    socketPeerGone,  // a unix stream socket whose peer is closed before the child starts
    devNull,
    closed,  // descriptor 1 not open at all
};

struct Rlimit {
    int resource;
    rlim_t soft;
    rlim_t hard;
};

struct SpawnOptions {
    // argv[0] is the program path; empty means the service binary alone.
    std::vector<std::string> argv;
    StdinMode stdinMode = StdinMode::devNull;
    std::string stdinData;
    StdoutMode stdoutMode = StdoutMode::captured;
    // Descriptor 2 not open at all (else a pipe the test reads).
    bool stderrClosed = false;
    // Dispositions the child starts with set to SIG_IGN (all others SIG_DFL).
    std::vector<int> ignoredSignals;
    // Signals blocked in the child's signal mask at exec (the rest unblocked).
    std::vector<int> blockedSignals;
    // The child leads a process group of its own: terminal signals aimed at
    // the test's group miss it, and job-control stops are not discarded as
    // they would be in an orphaned group.
    bool ownProcessGroup = true;
    // Applied with setrlimit in the child right before exec.
    std::vector<Rlimit> rlimits;
};

// How a child ended, as waitpid reports it.
struct ExitStatus {
    enum class Kind { running, exited, killed, stopped };
    Kind kind = Kind::running;
    int value = 0;  // exit code, or signal number for killed and stopped

    static ExitStatus exited(int code) { return {Kind::exited, code}; }
    static ExitStatus killed(int signal) { return {Kind::killed, signal}; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

std::string describe(const ExitStatus& status);

// One child process, started with fork and exec, with its standard streams
// wired as asked. Only this PID is ever signalled; the destructor kills and
// reaps the child if it is still there.
class SpawnedProcess {
public:
    // Starts the child; check started() (and startError()) before use.
    explicit SpawnedProcess(SpawnOptions options = {});
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;
    ~SpawnedProcess();

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] const std::string& startError() const { return startError_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits until something listens on 127.0.0.1:10038 in the current network
    // namespace, read from /proc/net/tcp so no connection is made (a probe
    // connection would take a digit from the service's generator). False if
    // the child ends first or the deadline passes.
    [[nodiscard]] bool waitListening(Clock::duration budget = kWaitBudget);

    // Waits for the child to end (exit or killed); returns the running kind
    // when the deadline passes first. Reaps the child.
    ExitStatus waitExit(Clock::duration budget = kWaitBudget);

    // Waits until the child is reported stopped (SIGSTOP/SIGTSTP/...).
    [[nodiscard]] bool waitStopped(Clock::duration budget = kWaitBudget);
    // Waits until a stopped child is reported continued.
    [[nodiscard]] bool waitContinued(Clock::duration budget = kWaitBudget);

    // Non-blocking check: running, or how it ended (reaps it).
    ExitStatus poll();

    // kill(pid, signal); false if the child is already reaped or kill fails.
    bool sendSignal(int signal) const;

    // Everything the child wrote so far (drained without blocking).
    const std::string& stdoutText();
    const std::string& stderrText();

    // Bytes still unread in the stdin pipe (StdinMode::pipeWithData), or -1.
    [[nodiscard]] int stdinPendingBytes() const;

private:
    // Waits until waitpid with waitFlag reports a status that reached() accepts.
    bool waitJobControl(Clock::duration budget, int waitFlag, bool (*reached)(int status));
    void drain();

    pid_t pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_{};
    std::string startError_;
    OwnedFd stdoutPipe_;
    OwnedFd stderrPipe_;
    OwnedFd stdinWriter_;
    OwnedFd stdinReader_;  // kept so the test can see what is still unread
    std::string stdout_;
    std::string stderr_;
};

}  // namespace greetline::systest
