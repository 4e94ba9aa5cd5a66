#pragma once

#include "client.hpp"
#include "spawned_process.hpp"

#include <gtest/gtest.h>
#include <string_view>

namespace greetline::systest {

inline constexpr std::string_view kGreetingOne = "200 smtp1:\n";
inline constexpr std::string_view kGreetingTwo = "200 smtp2:\n";

// Exactly one of the two 11-byte lines.
bool isGreetingLine(std::string_view bytes);

// One fresh client gets an exact line and then end of stream.
::testing::AssertionResult answersOneClient(const ClientOptions& options = {});

// Spawns the service with the options and waits until it listens; the
// assertion carries its output and status when it did not come up.
::testing::AssertionResult startListening(SpawnedProcess& service);

}  // namespace greetline::systest
