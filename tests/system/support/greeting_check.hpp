#pragma once

#include "client.hpp"
#include "spawned_process.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace greetline::systest {

inline constexpr std::string_view kGreetingOne = "200 smtp1:\n";
inline constexpr std::string_view kGreetingTwo = "200 smtp2:\n";

// Exactly one of the two 11-byte lines.
bool isGreetingLine(std::string_view bytes);

// One fresh client gets an exact line and then end of stream.
::testing::AssertionResult answersOneClient(const ClientOptions& options = {});

// The descriptors a listening service holds while it waits for clients, or
// -1 with the failure in why. Counted once it has answered one client: it
// shows as listening as soon as listen() returns, before it has opened
// its event notifier, so a count taken then comes out one short.
int idleOpenFds(const SpawnedProcess& service, std::string& why);

// Spawns the service with the options and waits until it listens; the
// assertion carries its output and status when it did not come up.
::testing::AssertionResult startListening(SpawnedProcess& service);

}  // namespace greetline::systest
