#include "traced_service.hpp"

#include "emulation.hpp"
#include "process_info.hpp"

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
    do {
        std::ifstream list{children};
        pid_t child = -1;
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

std::vector<std::string> tracedCalls(const std::string& trace)
{
    static constexpr std::string_view kUnfinished = " <unfinished ...>";
    static constexpr std::string_view kResumed = " resumed>";
    std::vector<std::string> calls;
    std::map<std::string, std::string> unfinished;  // by PID: "close(3"
    std::istringstream lines{trace};
    std::string line;
    while (std::getline(lines, line)) {
        // strace pads the PID column too: "559   execve(...)" for a short PID.
        const std::size_t pidEnd = line.find(' ');
        const std::size_t start = line.find_first_not_of(' ', pidEnd);
        if (start == std::string::npos) {
            continue;
        }
        const std::string pid = line.substr(0, pidEnd);
        std::string call = line.substr(start);
        // "559 close(3 <unfinished ...>", later "559 <... close resumed>) = 0".
        if (call.ends_with(kUnfinished)) {
            unfinished[pid] = call.substr(0, call.size() - kUnfinished.size());
            continue;
        }
        if (call.starts_with("<... ")) {
            const std::size_t resumed = call.find(kResumed);
            const auto begun = unfinished.find(pid);
            if (resumed != std::string::npos && begun != unfinished.end()) {
                call = begun->second + call.substr(resumed + kResumed.size());
                unfinished.erase(begun);
            }
        }
        // strace pads the result to a column: "close(5)      = 0".
        if (const std::size_t end = call.rfind(") "); end != std::string::npos) {
            std::size_t result = end + 1;
            while (result < call.size() && call[result] == ' ') {
                ++result;
            }
            call = call.substr(0, end + 1) + " " + call.substr(result);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

int injectedCalls(const std::string& trace, const std::string& call)
{
    std::istringstream lines{trace};
    std::string line;
    int count = 0;
    // A call that another thread's line cuts in two ends on a line of its
    // own, "<... sendto resumed>", which is where strace marks the injection.
    const std::string opening = " " + call + "(";
    const std::string resumed = "<... " + call + " resumed>";
    while (std::getline(lines, line)) {
        if ((line.find(opening) != std::string::npos || line.find(resumed) != std::string::npos)
            && line.find("(INJECTED)") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace greetline::systest
