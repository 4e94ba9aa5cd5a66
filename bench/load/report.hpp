#pragma once

#include "client.hpp"
#include "options.hpp"

#include <string>

namespace greetline::load {

// One line of key=value pairs, for the benchmark runner to parse.
std::string formatReport(const Options& options, RunReport& report);

}  // namespace greetline::load
