#pragma once

#include "unique_fd.hpp"

namespace greetline {

// Serves one accepted connection: draws the digit from the shared generator,
// writes the line and closes the connection. A line the send buffer cannot
// take at once is parked with the greeting writer, which finishes and closes
// it; the caller goes straight back to accepting either way.
void handleConnection(UniqueFd connection) noexcept;

}  // namespace greetline
