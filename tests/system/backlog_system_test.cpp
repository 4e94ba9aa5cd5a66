// The listen backlog as `ss -ltn` shows it (Send-Q of a listener is its
// accept queue limit), for what /proc/sys/net/core/somaxconn holds. The
// kernel itself cuts any backlog to somaxconn, so what is seen is
// min(backlog the service asked for, somaxconn); what it asked for is read
// from the listen() call in a trace.
#include "greeting_check.hpp"
#include "private_mounts.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"
#include "traced_service.hpp"

#include <fcntl.h>
#include <sstream>
#include <string>

namespace greetline::systest {
namespace {

using systest::PrintTo;

constexpr const char* kSomaxconn = "/proc/sys/net/core/somaxconn";

// Send-Q of the listener on 127.0.0.1:10038, or -1 with the reason in why.
long listenerBacklog(std::string& why)
{
    const std::string ss = findTool("ss");
    SpawnOptions options;
    options.argv = {ss, "-ltnH", "sport = :10038"};
    SpawnedProcess query{options};
    const ExitStatus status = query.waitExit();
    const std::string& out = query.stdoutText();
    std::istringstream fields{out};
    std::string state;
    long receiveQueue = -1;
    long sendQueue = -1;
    std::string local;
    fields >> state >> receiveQueue >> sendQueue >> local;
    if (status != ExitStatus::exited(0) || state != "LISTEN" || local != "127.0.0.1:10038") {
        why = "ss: " + describe(status) + ", output \"" + out + "\", stderr \"" + query.stderrText()
              + "\"";
        return -1;
    }
    return sendQueue;
}

// The backlog argument of the service's listen() call, or -1.
long askedBacklog(const std::string& trace)
{
    for (const std::string& call : tracedCalls(trace)) {
        const std::size_t comma = call.find(", ");
        if (call.starts_with("listen(") && comma != std::string::npos) {
            return std::stol(call.substr(comma + 2));
        }
    }
    return -1;
}

void expectBacklog(long seen, long asked)
{
    TracedService service{{"-e", "trace=listen"}};
    ASSERT_TRUE(startListening(service.strace()));
    std::string why;
    EXPECT_EQ(listenerBacklog(why), seen) << why;
    EXPECT_TRUE(answersOneClient());
    EXPECT_EQ(askedBacklog(service.traceText()), asked) << service.traceText();
}

// Both tables need ss to see the backlog and strace to see the call.
std::string toolsMissingReason()
{
    if (std::string reason = toolMissingReason("ss", "iproute2"); !reason.empty()) {
        return reason;
    }
    return straceUnavailableReason();
}

struct KernelValue {
    const char* name;
    const char* written;  // written to the namespace's own somaxconn
    long seen;
    long asked;  // by the service, in its listen() call
};

class BacklogFromSomaxconn : public PrivateNetworkTestWithParam<KernelValue> {
protected:
    void SetUp() override
    {
        PrivateNetworkTestWithParam<KernelValue>::SetUp();
        if (testStopped()) {
            return;
        }
        if (const std::string reason = toolsMissingReason(); !reason.empty()) {
            return cannotRunHere(reason);
        }
    }
};

TEST_P(BacklogFromSomaxconn, ListenerShowsExpectedSendQ)
{
    ASSERT_EQ(writeSomaxconn(GetParam().written), "");
    expectBacklog(GetParam().seen, GetParam().asked);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, BacklogFromSomaxconn,
    ::testing::Values(KernelValue{"default4096", "4096", 4096, 4096}, KernelValue{"one", "1", 1, 1},
                      KernelValue{"small", "300", 300, 300}, KernelValue{"largest", "65535", 65535, 65535},
                      KernelValue{"justAboveLargest", "65536", 65535, 65535},
                      KernelValue{"cutTo65535", "100000", 65535, 65535},
                      KernelValue{"lastBeforeImplausible", "16777214", 65535, 65535},
                      // The service falls back to 128 from here on up.
                      KernelValue{"implausible", "16777215", 128, 128},
                      KernelValue{"intMax", "2147483647", 128, 128},
                      // The service asks for 128; the kernel caps it at 0.
                      KernelValue{"zero", "0", 0, 128}),
    RowName{});
// clang-format on

// Contents the kernel would never print, put in place with a bind mount in a
// private mount namespace; the namespace's real somaxconn is raised to 65535
// first so the kernel's cap does not hide the service's choice.
struct FileContents {
    const char* name;
    const char* contents;  // nullptr: a socket inode, which cannot be opened
    long seen;
};

class BacklogFromOddFile : public PrivateNetworkTestWithParam<FileContents> {
protected:
    void SetUp() override
    {
        PrivateNetworkTestWithParam<FileContents>::SetUp();
        if (testStopped()) {
            return;
        }
        if (const std::string reason = toolsMissingReason(); !reason.empty()) {
            return cannotRunHere(reason);
        }
        ASSERT_EQ(writeSomaxconn("65535"), "");
        if (const std::string reason = enterPrivateMounts(); !reason.empty()) {
            return cannotRunHere(reason);
        }
    }
};

TEST_P(BacklogFromOddFile, ListenerShowsExpectedSendQ)
{
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string source = GetParam().contents != nullptr
                                   ? scratch.writeFile("somaxconn", GetParam().contents)
                                   : scratch.makeSocketFile("somaxconn");
    const BindMount mount{source, kSomaxconn};
    ASSERT_EQ(mount.error(), "");
    if (GetParam().contents == nullptr) {
        const OwnedFd probe{::open(kSomaxconn, O_RDONLY | O_CLOEXEC)};
        ASSERT_FALSE(probe) << "the socket inode over somaxconn opened after all";
    }
    // somaxconn is 65535 here, so the kernel shows what the service asked for.
    expectBacklog(GetParam().seen, GetParam().seen);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Contents, BacklogFromOddFile,
    ::testing::Values(FileContents{"leadingSeparators", " \t\r 300 junk\n", 300},
                      FileContents{"trailingText", "300abc\n", 300},
                      FileContents{"noNewline", "5000", 5000},
                      FileContents{"above65535", "70000\n", 65535},
                      FileContents{"leadingZeros", "000042\n", 42},
                      FileContents{"empty", "", 128},
                      FileContents{"firstLineEmpty", "\n300\n", 128},
                      FileContents{"notADigit", "abc\n", 128},
                      FileContents{"signed", "-5\n", 128},
                      FileContents{"zero", "0\n", 128},
                      FileContents{"implausible", "16777215\n", 128},
                      FileContents{"hugeNumber", "99999999999999999999999\n", 128},
                      FileContents{"cannotBeOpened", nullptr, 128}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
