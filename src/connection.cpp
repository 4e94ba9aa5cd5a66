#include "connection.hpp"

#include "greeting.hpp"
#include "greeting_writer.hpp"
#include "random_source.hpp"

namespace greetline {

void handleConnection(UniqueFd connection) noexcept
{
    // A draw over {0, 1}, plus 1.
    Greeting greeting{static_cast<std::uint16_t>(sharedRandom().next() % 2 + 1)};
    if (writeGreeting(connection.get(), greeting) == WriteOutcome::wouldBlock) {
        parkGreeting(std::move(connection), greeting);
    }
    // Otherwise it closes here with a plain close: no shutdown, no linger.
}

}  // namespace greetline
