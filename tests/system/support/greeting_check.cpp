#include "greeting_check.hpp"

#include "process_info.hpp"

namespace greetline::systest {

bool isGreetingLine(std::string_view bytes)
{
    return bytes == kGreetingOne || bytes == kGreetingTwo;
}

::testing::AssertionResult answersOneClient(const ClientOptions& options)
{
    const ClientResult result = runClient(options);
    if (result.ending == ClientResult::Ending::endOfStream && isGreetingLine(result.bytes)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "client to " << describe(options.endpoint) << ": " << describe(result) << ", bytes \""
           << result.bytes << "\"";
}

int idleOpenFds(const SpawnedProcess& service, std::string& why)
{
    if (auto served = answersOneClient(); !served) {
        why = served.message();
        return -1;
    }
    return countOpenFds(service.pid());
}

::testing::AssertionResult startListening(SpawnedProcess& service)
{
    if (!service.started()) {
        return ::testing::AssertionFailure() << "not started: " << service.startError();
    }
    if (service.waitListening()) {
        return ::testing::AssertionSuccess();
    }
    const ExitStatus status = service.poll();
    return ::testing::AssertionFailure()
           << "service did not listen on 127.0.0.1:10038: " << describe(status) << ", stdout \""
           << service.stdoutText() << "\", stderr \"" << service.stderrText() << "\"";
}

}  // namespace greetline::systest
