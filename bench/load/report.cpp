/*
 * Formats one run as a single line of space-separated pairs, starting with the mode. The fixed
 * keys come first, then the server figures that could be measured, then one err_ key per kind of
 * failure.
 */
#include "report.hpp"

#include <cstdio>

namespace greetline::load {

namespace {

void appendNumber(std::string& line, const char* key, double value, int decimals)
{
    char text[64];
    // Text beyond 63 characters would be cut, so keys must stay short.
    static_cast<void>(std::snprintf(text, sizeof text, " %s=%.*f", key, decimals, value));
    line += text;
}

void appendCount(std::string& line, const std::string& key, long value)
{
    line += " " + key + "=" + std::to_string(value);
}

}  // namespace

// The report is not const because percentileMicroseconds reorders its samples.
std::string formatReport(const Options& options, RunReport& report)
{
    std::string line = options.mode == Mode::burst ? "mode=burst" : "mode=closed";
    appendCount(line, "concurrency",
                options.mode == Mode::burst ? options.count : options.concurrency);
    appendNumber(line, "measured_s", report.measuredSeconds, 4);
    appendCount(line, "completed", report.completed);
    appendCount(line, "attempted", report.attempted);
    appendCount(line, "errors", report.errors.total());
    // Both floors prevent a division by zero. With nothing completed, conn_per_s is still 0 and
    // the per-connection costs show the whole CPU time. For example, 20000 completed in 4 s give
    // 5000.0 per second.
    const double seconds = report.measuredSeconds > 0.0 ? report.measuredSeconds : 1e-9;
    const double completed = report.completed > 0 ? static_cast<double>(report.completed) : 1.0;
    appendNumber(line, "conn_per_s", static_cast<double>(report.completed) / seconds, 1);
    appendNumber(line, "p50_us", report.latency.percentileMicroseconds(0.50), 1);
    appendNumber(line, "p99_us", report.latency.percentileMicroseconds(0.99), 1);
    appendNumber(line, "max_us", report.latency.maxMicroseconds(), 1);
    appendCount(line, "digit1", report.digitOne);
    appendCount(line, "digit2", report.digitTwo);
    appendNumber(line, "client_cpu_us_per_conn", report.clientCpuMicroseconds / completed, 3);
    if (report.serverCpuMicroseconds >= 0.0) {
        appendNumber(line, "server_cpu_us", report.serverCpuMicroseconds, 0);
        appendNumber(line, "server_cpu_us_per_conn", report.serverCpuMicroseconds / completed, 3);
    }
    if (report.peakRssKib >= 0) {
        appendCount(line, "peak_rss_kib", report.peakRssKib);
    }
    // The map is ordered by kind, so the err_ keys come out sorted.
    for (const auto& [kind, count] : report.errors.byKind()) {
        appendCount(line, "err_" + kind, count);
    }
    return line;
}

}  // namespace greetline::load
