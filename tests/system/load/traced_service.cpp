/*
 * Runs the service under strace and turns the trace it writes back into calls a test can count.
 * The constructor makes a private directory, builds the strace command line and spawns it;
 * servicePid then looks through strace's children for the service, and the destructor kills those
 * children before it removes the trace. The parsing functions hold no state and work on trace
 * text. wholeCallLines joins split calls first, and tracedCalls and injectedCalls both build on
 * its result.
 */
#include "traced_service.hpp"

#include "emulation.hpp"
#include "process_info.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace greetline::systest {

namespace {

// mkdtemp fills in the X's in place, so the pattern itself becomes the name. An empty result marks
// failure, and the destructor then removes nothing.
std::string makeTraceDir()
{
    std::string pattern = "/tmp/greetline-trace-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

std::vector<std::string> straceArgv(const std::string& tracePath,
                                    const std::vector<std::string>& options)
{
    std::vector<std::string> argv{findTool("strace"), "-f", "-qq", "-o", tracePath};
    // strace takes its first non-option argument as the program to run, so the caller's options
    // must come before the service binary.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back(serviceBinary());
    return argv;
}

// LeakSanitizer cannot run under ptrace and would end an instrumented
// service with an error of its own; everything else of ASan still works.
void allowAddressSanitizerUnderPtrace()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the test starts any thread
    const char* current = std::getenv("ASAN_OPTIONS");
    std::string options = current != nullptr ? current : "";
    // The variable outlives one TracedService, so a later one in the same process finds the option
    // here and does not append it again.
    if (options.find("detect_leaks=0") != std::string::npos) {
        return;
    }
    options += options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
    static_cast<void>(::setenv("ASAN_OPTIONS", options.c_str(), 1));
}

std::string childrenPath(pid_t pid)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
}

// Tracing /bin/true must end with status 0, because strace passes on its child's status; any other
// ending means that tracing itself failed.
std::string probeStrace()
{
    if (std::string missing = toolMissingReason("strace", "strace"); !missing.empty()) {
        return missing;
    }
    SpawnOptions options;
    options.argv = {findTool("strace"), "-f", "-qq", "-o", "/dev/null", "/bin/true"};
    SpawnedProcess probe{options};
    if (!probe.started()) {
        return "strace cannot be started: " + probe.startError();
    }
    const ExitStatus status = probe.waitExit();
    if (status != ExitStatus::exited(0)) {
        return "strace cannot trace a child here (" + describe(status) + "): " + probe.stderrText()
               + " (ptrace needs CAP_SYS_PTRACE and a permissive kernel.yama.ptrace_scope)";
    }
    return {};
}

}  // namespace

const std::string& straceUnavailableReason()
{
    static const std::string reason = probeStrace();
    return reason;
}

// Members are initialised in the order the class declares them, so tracePath_ is ready when the
// lambda reads it, and the ASan option is set before strace is spawned.
TracedService::TracedService(const std::vector<std::string>& straceOptions, SpawnOptions base)
    : traceDir_(makeTraceDir()), tracePath_(traceDir_ + "/trace"), strace_([&] {
          allowAddressSanitizerUnderPtrace();
          base.argv = straceArgv(tracePath_, straceOptions);
          return base;
      }())
{}

TracedService::~TracedService()
{
    if (strace_.poll().kind == ExitStatus::Kind::running) {
        // Before its exec the service is still strace's plain child; that
        // one is ours too, so it goes by its PID whatever it runs yet.
        std::ifstream list{childrenPath(strace_.pid())};
        for (pid_t child = -1; list >> child && child > 0;) {
            static_cast<void>(::kill(child, SIGKILL));
        }
        // Once strace has ended it writes no more, so the file can go, and then the directory,
        // which rmdir removes only when empty.
        static_cast<void>(strace_.waitExit());
    }
    if (!traceDir_.empty()) {
        static_cast<void>(::unlink(tracePath_.c_str()));
        static_cast<void>(::rmdir(traceDir_.c_str()));
    }
}

pid_t TracedService::servicePid(Clock::duration budget)
{
    if (service_ > 0) {
        return service_;
    }
    const std::string children = childrenPath(strace_.pid());
    const Deadline deadline{budget};
    // The body runs before the deadline is tested, so a budget of zero still looks once.
    do {
        std::ifstream list{children};
        pid_t child = -1;
        // Until its exec the child still runs strace's own image, so a PID alone is not enough.
        if (list >> child && child > 0 && runsServiceUnderTest(child)) {
            service_ = child;
            return service_;
        }
        if (strace_.poll().kind != ExitStatus::Kind::running) {
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    } while (!deadline.passed());
    return -1;
}

std::string TracedService::traceText() const
{
    std::ifstream file{tracePath_};
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

std::vector<std::string> quietTraceOf(const std::string& calls)
{
    return {"--seccomp-bpf", "-e", "trace=" + calls};
}

std::vector<std::string> wholeCallLines(const std::string& trace)
{
    static constexpr std::string_view kUnfinished = " <unfinished ...>";
    static constexpr std::string_view kResumed = " resumed>";
    // A thread has at most one call in progress, so its PID is enough to find the first half.
    std::map<std::string, std::string> unfinished;  // by PID: "559 close(3"
    std::vector<std::string> lines;
    std::istringstream stream{trace};
    std::string line;
    while (std::getline(stream, line)) {
        const std::string pid = line.substr(0, line.find(' '));
        // "559 close(3 <unfinished ...>", later "559 <... close resumed>) = 0".
        if (line.ends_with(kUnfinished)) {
            unfinished[pid] = line.substr(0, line.size() - kUnfinished.size());
            continue;
        }
        const std::size_t resumed = line.find(kResumed);
        if (line.find("<... ") != std::string::npos && resumed != std::string::npos) {
            if (const auto begun = unfinished.find(pid); begun != unfinished.end()) {
                // "559 close(3" and ") = 0" become "559 close(3) = 0", placed where the call
                // resumed. A first half that never resumes is left out.
                line = begun->second + line.substr(resumed + kResumed.size());
                unfinished.erase(begun);
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> tracedCalls(const std::string& trace)
{
    std::vector<std::string> calls;
    for (const std::string& line : wholeCallLines(trace)) {
        // strace pads the PID column too: "559   execve(...)" for a short PID.
        const std::size_t start = line.find_first_not_of(' ', line.find(' '));
        if (start == std::string::npos) {
            continue;
        }
        std::string call = line.substr(start);
        // strace pads the result to a column: "close(5)      = 0". The result
        // is the last " = ": the arguments come before it, and what follows
        // it ("-1 EPERM (Operation not permitted) (INJECTED)") has none.
        if (const std::size_t result = call.rfind(" = "); result != std::string::npos) {
            // Steps back over the padding: in "close(5)      = 0" the result is found at 13 and
            // the last character kept is at 7, giving "close(5) = 0".
            const std::size_t end = call.find_last_not_of(' ', result);
            call = call.substr(0, end + 1) + call.substr(result);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

bool isCallLine(const std::string& line, std::string_view call)
{
    // The space and the parenthesis bound the name, so "clone" does not match a "clone3(" line.
    std::string opening{" "};
    opening.append(call).append("(");
    return line.find(opening) != std::string::npos;
}

int injectedCalls(const std::string& trace, const std::string& call)
{
    std::vector<std::string> names;
    std::istringstream set{call};
    for (std::string name; std::getline(set, name, ',');) {
        names.push_back(name);
    }
    // The name and its parenthesis stand in a split call's first half and "(INJECTED)" in its
    // second, so counting needs joined lines.
    const std::vector<std::string> lines = wholeCallLines(trace);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("(INJECTED)") != std::string::npos
               && std::any_of(names.begin(), names.end(),
                              [&line](const std::string& name) { return isCallLine(line, name); });
    }));
}

}  // namespace greetline::systest
