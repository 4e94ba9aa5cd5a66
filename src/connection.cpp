#include "connection.hpp"

#include "greeting.hpp"
#include "greeting_writer.hpp"
#include "random_source.hpp"

namespace greetline {

void handleConnection(UniqueFd connection) noexcept
{
    Greeting greeting{static_cast<int>(sharedRandom().below(2)) + 1, 0};
    if (writeGreeting(connection.get(), greeting) == WriteOutcome::wouldBlock) {
        // Where the writer cannot take it, it has closed it unanswered.
        static_cast<void>(handToGreetingWriter(std::move(connection), greeting));
    }
    // Otherwise it closes here with a plain close: no shutdown, no linger.
}

}  // namespace greetline
