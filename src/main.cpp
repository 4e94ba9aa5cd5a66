#include "accept_loop.hpp"
#include "error_line.hpp"
#include "listener.hpp"
#include "random_source.hpp"
#include "signals.hpp"
#include "standard_fds.hpp"

// Arguments, environment and standard input are deliberately not read.
int main()
{
    greetline::installSignalHandlers();
    greetline::openMissingStandardDescriptors();

    greetline::Result<greetline::UniqueFd> opened = greetline::openListener();
    if (!opened.ok()) {
        greetline::writeErrorLine(greetline::formatErrorLine("listen", opened.error()));
        return 0;
    }
    // From here the listener closes when main returns, whichever way.
    const greetline::UniqueFd& listener = opened.value();

    greetline::sharedRandom().seed(greetline::wallClockSeconds());

    const greetline::SysError failure = greetline::serveConnections(listener.get());
    greetline::writeErrorLine(greetline::formatErrorLine("accept", failure));
    return 0;
}
