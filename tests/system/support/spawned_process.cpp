/*
 * Starts a child process with chosen streams, signals and limits, then follows it until it ends.
 * The constructor prepares everything that may allocate, forks, and leaves the child to
 * execInChild while the parent keeps its pipe ends. Afterwards the wait functions poll with
 * waitpid, and drain moves output from the non-blocking pipes into strings. The reaped_ flag ties
 * these together: once an end has been collected, the PID is neither waited for nor signalled
 * again.
 */
#include "spawned_process.hpp"

#include "errno_text.hpp"
#include "tcp_table.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace greetline::systest {

namespace {

constexpr int kLastSignal = 64;
constexpr auto kPollStep = 2ms;

struct Pipe {
    OwnedFd reader;
    OwnedFd writer;
};

// Both ends are close-on-exec. On failure the pipe is left untouched and errno still holds the
// cause for the caller's message.
bool makePipe(Pipe& pipe)
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return false;
    }
    pipe.reader.reset(fds[0]);
    pipe.writer.reset(fds[1]);
    return true;
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    static_cast<void>(::fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

// Everything below runs in the child between fork and exec: only
// async-signal-safe calls, and a failure ends the child with 127.
[[noreturn]] void failInChild(const char* what)
{
    // A cast to void does not drop a warn_unused_result value in GCC, and
    // fortified builds mark write(2) so; nothing is left to do on failure.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, what, std::strlen(what));
    ::_exit(127);
}

void placeFd(int from, int to)
{
    if (from == to) {
        // dup2 onto itself keeps FD_CLOEXEC; clear it instead.
        if (::fcntl(to, F_SETFD, 0) != 0) {
            failInChild("spawn: fcntl\n");
        }
        return;
    }
    if (::dup2(from, to) < 0) {
        failInChild("spawn: dup2\n");
    }
}

// exec resets handlers but keeps ignored signals and the blocked mask. Every signal is therefore
// set here, or the service would inherit whatever the test runner had ignored or blocked.
void setUpSignals(const SpawnOptions& options)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int number = 1; number <= kLastSignal; ++number) {
        // The kernel allows no change to these two.
        if (number == SIGKILL || number == SIGSTOP) {
            continue;
        }
        action.sa_handler = SIG_DFL;
        for (const int ignored : options.ignoredSignals) {
            if (ignored == number) {
                action.sa_handler = SIG_IGN;
            }
        }
        // The result is dropped because the C library refuses 32 and 33, which the loop also
        // visits.
        static_cast<void>(::sigaction(number, &action, nullptr));
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (const int blocked : options.blockedSignals) {
        sigaddset(&mask, blocked);
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the child after fork has one thread
    if (::sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) {
        failInChild("spawn: sigprocmask\n");
    }
}

// The child's side of the spawn: standard descriptors, process group,
// signals and limits as asked, then the binary. Returns only by _exit.
[[noreturn]] void execInChild(const SpawnOptions& options, const Pipe& in, const Pipe& out,
                              const Pipe& err, int devNull, pid_t parent, char* const* argv)
{
    // Lift every descriptor above the standard ones first, so the dup2
    // calls below cannot overwrite a source still needed.
    const int inFd = options.stdinMode == StdinMode::pipeWithData
                         ? ::fcntl(in.reader.get(), F_DUPFD, 10)
                     : options.stdinMode == StdinMode::devNull ? ::fcntl(devNull, F_DUPFD, 10)
                                                               : -1;
    // -1 is the wanted value for a closed stdout but an error in the other modes, so the check
    // below looks at the mode as well as the number.
    const int outFd = options.stdoutMode == StdoutMode::devNull ? ::fcntl(devNull, F_DUPFD, 10)
                      : options.stdoutMode == StdoutMode::closed
                          ? -1
                          : ::fcntl(out.writer.get(), F_DUPFD, 10);
    const int errFd = ::fcntl(err.writer.get(), F_DUPFD, 10);
    if ((outFd < 0 && options.stdoutMode != StdoutMode::closed) || errFd < 0
        || (inFd < 0 && options.stdinMode != StdinMode::closed)) {
        failInChild("spawn: F_DUPFD\n");
    }
    if (inFd >= 0) {
        placeFd(inFd, STDIN_FILENO);
    } else {
        static_cast<void>(::close(STDIN_FILENO));
    }
    if (outFd >= 0) {
        placeFd(outFd, STDOUT_FILENO);
    } else {
        static_cast<void>(::close(STDOUT_FILENO));
    }
    if (options.stderrClosed) {
        static_cast<void>(::close(STDERR_FILENO));
    } else {
        // Up to here failInChild writes to the test's own standard error; from here on its message
        // lands in the captured pipe.
        placeFd(errFd, STDERR_FILENO);
    }
    // The service must start with 0, 1 and 2 only, as from a shell.
    static_cast<void>(::close_range(3, ~0U, 0));
    // A test process killed by its runner must not leave a service behind.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        ::_exit(127);
    }
    // The new group takes the child's PID as its id.
    if (options.ownProcessGroup && ::setpgid(0, 0) != 0) {
        failInChild("spawn: setpgid\n");
    }
    setUpSignals(options);
    // Limits come last because the steps above need room: a low RLIMIT_NOFILE would already make
    // the F_DUPFD calls, which ask for 10 or higher, fail.
    for (const Rlimit& limit : options.rlimits) {
        const rlimit value{limit.soft, limit.hard};
        if (::setrlimit(limit.resource, &value) != 0) {
            failInChild("spawn: setrlimit\n");
        }
    }
    ::execve(argv[0], argv, environ);
    // Reached only if execve fails, since on success it does not return.
    failInChild("spawn: execve failed\n");
}

}  // namespace

const char* serviceBinary()
{
    return GREETLINE_BINARY;
}

// Gives text such as "exited(0)" or "killed(9: Killed)"; a number without a description shows "?"
// in its place.
std::string describe(const ExitStatus& status)
{
    switch (status.kind) {
    case ExitStatus::Kind::running:
        return "still running";
    case ExitStatus::Kind::exited:
        return "exited(" + std::to_string(status.value) + ")";
    case ExitStatus::Kind::killed: {
        const char* name = ::sigdescr_np(status.value);
        return "killed(" + std::to_string(status.value) + ": " + (name != nullptr ? name : "?")
               + ")";
    }
    case ExitStatus::Kind::stopped:
        return "stopped(" + std::to_string(status.value) + ")";
    }
    return "?";
}

// Returns as soon as fork has succeeded, without waiting for exec. A wrong program path therefore
// still gives started() as true and shows up later as exit code 127. Failures before or in fork
// set startError_ and leave pid_ at -1.
SpawnedProcess::SpawnedProcess(SpawnOptions options)
{
    if (options.argv.empty()) {
        options.argv.emplace_back(serviceBinary());
    }
    Pipe in;
    Pipe out;
    Pipe err;
    // Opened only where a stream goes there: a test may run the service in
    // a root that has no /dev/null.
    const bool needsDevNull =
        options.stdinMode == StdinMode::devNull || options.stdoutMode == StdoutMode::devNull;
    OwnedFd devNull{needsDevNull ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1};
    if ((needsDevNull && !devNull) || !makePipe(err) || !makePipe(out)
        || (options.stdinMode == StdinMode::pipeWithData && !makePipe(in))) {
        startError_ = std::string{"spawn: pipes: "} + errnoText(errno);
        return;
    }
    if (options.stdinMode == StdinMode::pipeWithData) {
        // The data is written before any reader runs, so it must fit in the pipe's buffer, 64 KiB
        // by default on Linux, or the write would block for good. The largest input accepted is
        // 65535 bytes.
        if (options.stdinData.size() >= 65536
            || ::write(in.writer.get(), options.stdinData.data(), options.stdinData.size())
                   != static_cast<ssize_t>(options.stdinData.size())) {
            startError_ = "spawn: cannot fill the stdin pipe";
            return;
        }
    }
    if (options.stdoutMode == StdoutMode::readerGone) {
        // Closed before the child exists, so its first write already finds no reader.
        out.reader.reset();
    } else if (options.stdoutMode == StdoutMode::socketPeerGone) {
        std::array<int, 2> ends{};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
            startError_ = std::string{"spawn: socketpair: "} + errnoText(errno);
            return;
        }
        // The socket end takes the place of the pipe's writer, so execInChild wires it to stdout
        // like any captured stream.
        out.writer.reset(ends[0]);
        out.reader.reset();
        static_cast<void>(::close(ends[1]));
    }

    // Built before the fork because allocating memory is not async-signal-safe in the child. The
    // pointers refer to the strings in options, which must stay unchanged until exec, and execve
    // needs the closing null.
    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (std::string& arg : options.argv) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Taken before the fork so that the child can compare it with getppid and notice a parent that
    // died before the death signal was armed.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        startError_ = std::string{"spawn: fork: "} + errnoText(errno);
        return;
    }
    if (pid == 0) {
        execInChild(options, in, out, err, devNull.get(), parent, argv.data());
    }

    pid_ = pid;
    stdoutPipe_ = std::move(out.reader);
    stderrPipe_ = std::move(err.reader);
    // While this writer stays open the child sees no end of input on stdin: after the data its
    // reads block.
    stdinWriter_ = std::move(in.writer);
    stdinReader_ = std::move(in.reader);
    // The reader was already given up in the readerGone and socketPeerGone modes.
    if (stdoutPipe_) {
        setNonBlocking(stdoutPipe_.get());
    }
    setNonBlocking(stderrPipe_.get());
}

// SIGKILL cannot be caught or blocked and also ends a stopped child, so the blocking waitpid after
// it returns and no zombie is left.
SpawnedProcess::~SpawnedProcess()
{
    if (pid_ > 0 && !reaped_) {
        static_cast<void>(::kill(pid_, SIGKILL));
        int status = 0;
        static_cast<void>(::waitpid(pid_, &status, 0));
    }
}

void SpawnedProcess::drain()
{
    std::array<char, 4096> buffer{};
    const auto pull = [&buffer](OwnedFd& fd, std::string& into) {
        // At most 1024 reads of 4096 bytes, 4 MiB per stream and call, so a child that writes
        // without pause cannot hold the caller here.
        for (int round = 0; fd && round < 1024; ++round) {
            const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
            if (got > 0) {
                into.append(buffer.data(), static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0) {
                fd.reset();  // end of stream: every writer has gone
            }
            // Reached at end of stream and on a read error; for an empty pipe that is still open
            // the error is EAGAIN, and a later call picks up from there.
            return;
        }
    };
    pull(stdoutPipe_, stdout_);
    pull(stderrPipe_, stderr_);
}

const std::string& SpawnedProcess::stdoutText()
{
    drain();
    return stdout_;
}

const std::string& SpawnedProcess::stderrText()
{
    drain();
    return stderr_;
}

// Both sides share the same pipe, so asking the test's copy of the read end shows what the child
// has not read yet, without consuming any of it.
int SpawnedProcess::stdinPendingBytes() const
{
    int pending = -1;
    if (!stdinReader_ || ::ioctl(stdinReader_.get(), FIONREAD, &pending) != 0) {
        return -1;
    }
    return pending;
}

// Keeps returning the recorded end once the child is reaped. A child that never started reads as
// running, which is why waitExit also tests pid_. Stops are not reported here, as waitpid is
// called without WUNTRACED.
ExitStatus SpawnedProcess::poll()
{
    if (pid_ <= 0 || reaped_) {
        return status_;
    }
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
        if (WIFEXITED(status)) {
            status_ = ExitStatus::exited(WEXITSTATUS(status));
            reaped_ = true;
        } else if (WIFSIGNALED(status)) {
            status_ = ExitStatus::killed(WTERMSIG(status));
            reaped_ = true;
        }
    }
    if (reaped_) {
        // Output written just before the end is still in the pipes and is collected now.
        drain();
    }
    return status_;
}

ExitStatus SpawnedProcess::waitExit(Clock::duration budget)
{
    const Deadline deadline{budget};
    for (;;) {
        const ExitStatus status = poll();
        // The poll comes before the deadline test, so even a zero budget notices a child that has
        // already ended.
        if (status.kind != ExitStatus::Kind::running || deadline.passed() || pid_ <= 0) {
            drain();
            return status;
        }
        drain();  // keeps the pipes from filling while we wait
        std::this_thread::sleep_for(kPollStep);
    }
}

// waitpid hands out each state change once, so a stop reported here is used up and a second
// waitStopped needs a new stop.
bool SpawnedProcess::waitJobControl(Clock::duration budget, int waitFlag,
                                    bool (*reached)(int status))
{
    const Deadline deadline{budget};
    while (pid_ > 0 && !reaped_ && !deadline.passed()) {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG | waitFlag);
        if (got == pid_ && reached(status)) {
            return true;
        }
        // waitpid reports an end whatever the flags, and that also reaps the child. The status
        // must be stored here, since no later call could fetch it.
        if (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
            status_ = WIFEXITED(status) ? ExitStatus::exited(WEXITSTATUS(status))
                                        : ExitStatus::killed(WTERMSIG(status));
            reaped_ = true;
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return false;
}

bool SpawnedProcess::waitStopped(Clock::duration budget)
{
    return waitJobControl(budget, WUNTRACED, [](int status) { return WIFSTOPPED(status); });
}

bool SpawnedProcess::waitContinued(Clock::duration budget)
{
    return waitJobControl(budget, WCONTINUED, [](int status) { return WIFCONTINUED(status); });
}

// The reaped_ test matters because the system may give a reaped PID to an unrelated process.
bool SpawnedProcess::sendSignal(int signal) const
{
    return pid_ > 0 && !reaped_ && ::kill(pid_, signal) == 0;
}

bool SpawnedProcess::waitListening(Clock::duration budget)
{
    const Deadline deadline{budget};
    while (!deadline.passed()) {
        // Checked before the socket table on each round, so a child that dies while starting ends
        // the wait early. The table lookup goes by address and port, not by PID, so a listener
        // belonging to another process there would count too.
        if (poll().kind != ExitStatus::Kind::running) {
            return false;
        }
        if (countTcpSockets(kServiceAddress, kServicePort, TcpState::listen) > 0) {
            return true;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return false;
}

}  // namespace greetline::systest
