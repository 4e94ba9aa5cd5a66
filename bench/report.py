#!/usr/bin/env python3
"""Summarises the raw lines of bench/run.sh: a Markdown table of medians,
spreads and ratios to the floor server, PASS/FAIL per target, and a data
file for the plot.

Usage: report.py RAW MARKDOWN_OUT PLOT_DATA_OUT
"""
import statistics
import sys

LEVELS = [1, 16, 256, 1024]
SERVERS = ["floor", "greetline", "nginx"]


def parse(path):
    runs, notes = [], []
    with open(path, encoding="utf-8") as raw:
        for line in raw:
            line = line.strip()
            if not line:
                continue
            if line.startswith("#"):
                notes.append(line[1:].strip())
                continue
            fields = dict(pair.split("=", 1) for pair in line.split())
            runs.append(fields)
    return runs, notes


class Data:
    def __init__(self, runs):
        self.values = {}  # (server, mode, level, key) -> {rep: float}
        self.servers = [s for s in SERVERS if any(r["server"] == s for r in runs)]
        self.reps = sorted({int(r["rep"]) for r in runs})
        for run in runs:
            for key, value in run.items():
                try:
                    number = float(value)
                except ValueError:
                    continue
                slot = (run["server"], run["mode"], int(run["concurrency"]), key)
                self.values.setdefault(slot, {})[int(run["rep"])] = number

    def series(self, server, mode, level, key):
        return self.values.get((server, mode, level, key), {})

    def ratios(self, server, mode, level, key):
        """Each repetition against the floor run of the same repetition."""
        mine = self.series(server, mode, level, key)
        floor = self.series("floor", mode, level, key)
        return [mine[r] / floor[r] for r in mine if r in floor and floor[r] > 0]


def spread(values, fmt):
    if not values:
        return "n/a"
    values = list(values)
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def whole(x):
    return f"{x:,.0f}"


def onedp(x):
    return f"{x:.1f}"


def twodp(x):
    return f"{x:.2f}"


def ratio_text(ratios):
    return f"{statistics.median(ratios):.2f}×" if ratios else "–"


def table(data):
    rows = []
    for level in LEVELS:
        rows.append((f"conn/s, {level} in flight", "closed", level, "conn_per_s", whole))
    for level in LEVELS:
        rows.append((f"server CPU µs/conn, {level} in flight", "closed", level,
                     "server_cpu_us_per_conn", twodp))
    for level in LEVELS:
        rows.append((f"p99 latency µs, {level} in flight", "closed", level, "p99_us", onedp))
    burst = (data.values and max((k[2] for k in data.values if k[1] == "burst"), default=0)) or 0
    rows += [
        (f"burst {burst:,}: answered", "burst", burst, "completed", whole),
        (f"burst {burst:,}: errors", "burst", burst, "errors", whole),
        (f"burst {burst:,}: ms to collect all", "burst", burst, "measured_s",
         lambda x: f"{x * 1000:.0f}"),
        (f"burst {burst:,}: server CPU µs/conn", "burst", burst, "server_cpu_us_per_conn", twodp),
        (f"burst {burst:,}: peak RSS KiB (VmHWM)", "burst", burst, "peak_rss_kib", whole),
        (f"burst {burst:,}: max latency ms", "burst", burst, "max_us",
         lambda x: f"{x / 1000:.0f}"),
    ]
    head = ["figure"]
    for server in data.servers:
        head.append(server)
        if server != "floor":
            head.append("× floor")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for title, mode, level, key, fmt in rows:
        cells = [title]
        for server in data.servers:
            cells.append(spread(data.series(server, mode, level, key).values(), fmt))
            if server != "floor":
                cells.append(ratio_text(data.ratios(server, mode, level, key)))
        lines.append("| " + " | ".join(cells) + " |")
    return lines, burst


def errors_table(data):
    lines = ["| errors in all repetitions | " + " | ".join(data.servers) + " |",
             "|" + "---|" * (len(data.servers) + 1)]
    for level in LEVELS:
        cells = [f"{level} in flight"]
        for server in data.servers:
            cells.append(whole(sum(data.series(server, "closed", level, "errors").values())))
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def targets(data, burst):
    g = "greetline"
    results = []

    def check(name, ratios, limit, above=False):
        if not ratios:
            results.append((name, "n/a", "FAIL"))
            return
        value = statistics.median(ratios)
        ok = value >= limit if above else value <= limit
        results.append((name, f"{value:.3f}", "PASS" if ok else "FAIL"))

    for level in LEVELS:
        limit = 1.25 if level == 1 else 1.10
        check(f"server CPU/conn at {level} in flight ≤ {limit:.2f}× floor",
              data.ratios(g, "closed", level, "server_cpu_us_per_conn"), limit)
    for level in LEVELS:
        check(f"conn/s at {level} in flight ≥ 0.95× floor",
              data.ratios(g, "closed", level, "conn_per_s"), 0.95, above=True)
    for level in LEVELS:
        check(f"p99 latency at {level} in flight ≤ 1.20× floor",
              data.ratios(g, "closed", level, "p99_us"), 1.20)

    answered = data.series(g, "burst", burst, "completed")
    errors = data.series(g, "burst", burst, "errors")
    every = bool(answered) and all(v == burst for v in answered.values()) \
        and all(v == 0 for v in errors.values())
    results.append((f"burst {burst:,}: every connection answered, no errors in any repetition",
                    f"{min(answered.values(), default=0):,.0f} answered at least, "
                    f"{sum(errors.values()):,.0f} errors", "PASS" if every else "FAIL"))
    rss = list(data.series(g, "burst", burst, "peak_rss_kib").values())
    if rss:
        median = statistics.median(rss)
        results.append((f"burst {burst:,}: peak RSS ≤ 4 MiB (4,096 KiB)",
                        f"{median:,.0f} KiB (max {max(rss):,.0f})",
                        "PASS" if median <= 4096 else "FAIL"))
    high = data.series(g, "closed", 1024, "server_cpu_us_per_conn")
    low = data.series(g, "closed", 16, "server_cpu_us_per_conn")
    growth = [high[r] / low[r] for r in high if r in low and low[r] > 0]
    check("server CPU/conn at 1024 in flight ≤ 1.15× that at 16 (greetline's own)", growth, 1.15)

    lines = ["| target | measured (median) | result |", "|---|---|---|"]
    lines += [f"| {n} | {v} | **{r}** |" for n, v, r in results]
    if len(data.reps) < 3:
        lines.append("")
        lines.append(f"Only {len(data.reps)} repetition(s): fewer than the 3 the targets ask for.")
    return lines


def plot_data(data, path):
    with open(path, "w", encoding="utf-8") as out:
        out.write("# level, then per server (floor greetline nginx): "
                  "conn/s median min max, server CPU us/conn median min max\n")
        for level in LEVELS:
            cells = [str(level)]
            for server in SERVERS:
                for key in ("conn_per_s", "server_cpu_us_per_conn"):
                    v = list(data.series(server, "closed", level, key).values())
                    cells += [f"{f(v):.3f}" for f in (statistics.median, min, max)] if v \
                        else ["NaN"] * 3
            out.write(" ".join(cells) + "\n")


def main():
    raw_path, md_path, dat_path = sys.argv[1:4]
    runs, notes = parse(raw_path)
    data = Data(runs)
    main_table, burst = table(data)
    lines = ["# greetline benchmark", ""]
    lines += [f"Run: {'; '.join(notes)}", ""]
    lines += ["Each cell: median over the repetitions (min–max). × floor: median over the "
              "repetitions of the ratio to the floor server's figure from the same repetition. "
              "Server CPU is utime+stime of all the server's threads and processes (nginx: "
              "master and worker) over the measured interval, divided by the connections "
              "completed in it.", ""]
    lines += main_table + [""] + errors_table(data) + ["", "## Targets (greetline against the floor)", ""]
    lines += targets(data, burst) + ["", "Plot: latest.png (raw data: latest.raw.txt)", ""]
    with open(md_path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines))
    plot_data(data, dat_path)


if __name__ == "__main__":
    main()
