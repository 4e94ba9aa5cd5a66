/*
 * Turns the command line into an Options value or a one-line error. parseOptions reads strict
 * pairs of flag and value, hands each number to a parser that accepts it only if the whole text is
 * valid and in range, and stops at the first bad one. Checks that involve several options wait
 * until all pairs are read, so the flags may come in any order.
 */
#include "options.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace greetline::load {

namespace {

bool parseLong(std::string_view text, long minimum, long maximum, long& out)
{
    // strtol needs a terminating null, which a piece cut from a comma list does not have.
    const std::string copy{text};
    char* end = nullptr;
    // Cleared first because strtol sets errno on overflow but leaves it alone on success. An empty
    // text or "12x" fails by the end pointer, and out is written only on success.
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 10);
    if (errno != 0 || end == copy.c_str() || *end != '\0' || value < minimum || value > maximum) {
        return false;
    }
    out = value;
    return true;
}

bool parseSeconds(std::string_view text, double& out)
{
    const std::string copy{text};
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // Written as a negation so that NaN, which strtod accepts and which fails the comparison, is
    // refused too. Infinity falls to the upper limit of one day.
    if (errno != 0 || end == copy.c_str() || *end != '\0' || !(value >= 0.0) || value > 86400.0) {
        return false;
    }
    out = value;
    return true;
}

bool parsePids(std::string_view text, std::vector<int>& out)
{
    // For "12,34" the passes read 12, then 34. An empty piece as in "12,,34" is refused, but a
    // comma at the very end is accepted because nothing is left to parse.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        long pid = 0;
        if (!parseLong(text.substr(0, comma), 1, 1L << 22, pid)) {
            return false;
        }
        out.push_back(static_cast<int>(pid));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return !out.empty();
}

}  // namespace

const char* usageText() noexcept
{
    return "usage: greetline_load --mode closed|burst [--concurrency C] [--duration T]\n"
           "                      [--warmup W] [--count N] [--timeout S] [--server-pid P[,P...]]\n"
           "  closed: C connections in flight, for T measured seconds after W seconds of\n"
           "          warm-up, or (without --duration) until N connections are done\n"
           "  burst:  N connections opened at once, then collected\n";
}

ParsedOptions parseOptions(int argc, char** argv)
{
    ParsedOptions parsed;
    Options& options = parsed.options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag{argv[i]};
        // Every option takes a value, so a flag in last place is an error even before its name is
        // checked.
        if (i + 1 >= argc) {
            parsed.error = "missing value after " + std::string{flag};
            return parsed;
        }
        const std::string_view value{argv[++i]};
        long number = 0;
        bool good = true;
        if (flag == "--mode") {
            good = value == "closed" || value == "burst";
            options.mode = value == "burst" ? Mode::burst : Mode::closed;
        } else if (flag == "--concurrency") {
            good = parseLong(value, 1, 1'000'000, number);
            options.concurrency = static_cast<int>(number);
        } else if (flag == "--count") {
            good = parseLong(value, 1, 1'000'000'000, number);
            options.count = number;
        } else if (flag == "--duration") {
            good = parseSeconds(value, options.durationSeconds);
        } else if (flag == "--warmup") {
            good = parseSeconds(value, options.warmupSeconds);
        } else if (flag == "--timeout") {
            good = parseSeconds(value, options.timeoutSeconds) && options.timeoutSeconds > 0.0;
        } else if (flag == "--server-pid") {
            good = parsePids(value, options.serverPids);
        } else {
            parsed.error = "unknown option " + std::string{flag};
            return parsed;
        }
        if (!good) {
            parsed.error = "bad value for " + std::string{flag} + ": " + std::string{value};
            return parsed;
        }
    }
    if (options.mode == Mode::burst && options.count == 0) {
        parsed.error = "burst needs --count";
    } else if (options.mode == Mode::closed && options.durationSeconds == 0.0
               && options.count == 0) {
        parsed.error = "closed loop needs --duration or --count";
    }
    return parsed;
}

}  // namespace greetline::load
