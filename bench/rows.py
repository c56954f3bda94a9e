"""The rows of the benchmark table with a target, in the order printed.

A row names what it measures and how its value comes out of the results:
  M(exe, run, field)     one figure of a Google Benchmark run: `exe` is the
                         executable in BUILD/bin, `run` the run name, whole
                         or up to a "/" ("BM_OneWay/1" for
                         "BM_OneWay/1/iterations:3/real_time"), `field`
                         "ns", "us", "ms" or "s" (real time per iteration in
                         that unit), "bytes/s" or the name of a counter
  ratio(a, b)            a / b of two such figures
  gob(kind, side)        the host library's MB/s from gobcheck, same file
A row whose source file does not exist yet prints "pending"; add the
benchmark at that path (with those run and counter names) and the row fills
in. A benchmark that no row names still appears at the end of the table with
its time, so a new *_bench executable shows up without touching this file.

Targets: (">=", x) or ("<=", x), or None for a figure without one.

PINNED names the executables that run a second time with every thread of
the benchmark, the plugin and the host pinned to PINNED_CPUS CPUs (as on a
small laptop), with the benchmark filter given; their figures are read
under the name pinned(exe).
"""

from dataclasses import dataclass
from typing import Callable, Optional, Tuple

KIB = 1024.0


@dataclass
class Row:
    name: str
    unit: str
    value: Callable  # (Results) -> float; raises Missing when a figure is absent
    target: Optional[Tuple[str, float]] = None
    source: str = ""  # repository path of the benchmark that feeds the row
    note: str = ""


@dataclass
class M:
    exe: str
    run: str
    field: str
    scale: float = 1.0

    def __call__(self, r):
        return r.figure(self.exe, self.run, self.field) * self.scale


@dataclass
class ratio:
    a: Callable
    b: Callable

    def __call__(self, r):
        return self.a(r) / self.b(r)


@dataclass
class gob:
    kind: str
    side: str

    def __call__(self, r):
        return r.gob(self.kind, self.side)


PINNED_CPUS = 2


def pinned(exe):
    return f"{exe}@{PINNED_CPUS}cpus"


PINNED = {
    "serving_bench": "BM_SmallCallRoundTrip/0|BM_Throughput16/0|BM_IdleCpu/0",
    "e2e_bench": "BM_DevhostLifecycle1000",
}

GOB = "src/rpc/gob_bench.cc"
MUX = "src/mux/mux_bench.cc"
SERVING = "tests/serving/serving_bench.cc"
DIFF = "src/toolkit/schema/diff_bench.cc"
CLIENT = "src/client/client_bench.cc"
# End-to-end benchmarks (executable e2e_bench): the Ostrelo provider through
# the host library, and the development host against the sandbox.
E2E = "tests/e2e/e2e_bench.cc"

ROWS = []

# Gob: our MB/s over the host library's, same file, same run (issue 3).
for kind, file_note in (("InstanceDiff", "diff1000.gob"), ("ResourceConfig", "config-nested.gob")):
    for side in ("Encode", "Decode"):
        ours = M("rpc_bench", f"BM_{side}_{kind}", "MB")
        ROWS.append(Row(f"gob {side.lower()} {kind} MB/s", "MB/s", ours, None, GOB))
        ROWS.append(Row(f"gob {side.lower()} {kind} vs host library", "x",
                        ratio(ours, gob(kind, side.lower())), (">=", 2.0), GOB,
                        f"{file_note}; host library best of 1 and all cores"))

# Multiplexer against raw loopback TCP in the same run (issue 4). The
# window and its update rule are fixed by the host's protocol and bound one
# stream below raw TCP, so the target is the credit model of that flow
# control (issue 23); the raw TCP ratios are shown without one.
ROWS += [
    Row("mux 1 stream throughput / raw TCP", "ratio",
        ratio(M("mux_bench", "BM_OneWay/1", "bytes/s"), M("mux_bench", "BM_OneWay/0", "bytes/s")),
        None, MUX),
    # The same ratio from alternating rounds within one run, steadier where
    # the machine's loopback speed swings between benchmarks.
    Row("mux 1 stream / raw TCP, alternating rounds (median)", "ratio",
        M("mux_bench", "BM_OneWayRatio/0", "ratio_median"), None, MUX),
    # The same flow control without the multiplexer (one thread per side),
    # in the same rounds: what the window and update rule allow here.
    Row("credit model 1 connection / raw TCP, alternating rounds (median)", "ratio",
        M("mux_bench", "BM_OneWayRatio/0", "model_ratio_median"), None, MUX),
    # The multiplexer against that model, round by round: how near the
    # implementation comes to what the flow control allows.
    Row("mux 1 stream / credit model, alternating rounds (median)", "ratio",
        M("mux_bench", "BM_OneWayRatio/0", "vs_model_median"), (">=", 0.95), MUX),
    # Raw TCP written 256 KiB a call, in the same rounds: no data frame is
    # larger than the window, so this is what calls of that size allow.
    Row("raw TCP, 256 KiB writes / raw TCP, alternating rounds (median)", "ratio",
        M("mux_bench", "BM_OneWayRatio/0", "small_writes_ratio_median"), None, MUX),
    # The same rounds while a nice-19 busy loop runs on every CPU, as on a
    # machine that runs a build beside the plugin.
    Row("mux 1 stream / raw TCP, alternating rounds, nice-19 load on every CPU (median)", "ratio",
        M("mux_bench", "BM_OneWayRatio/1", "ratio_median"), None, MUX),
    Row("mux 1 stream throughput", "MB/s", M("mux_bench", "BM_OneWay/1", "bytes/s", 1e-6), None, MUX),
    Row("mux 64 streams throughput / raw TCP", "ratio",
        ratio(M("mux_bench", "BM_Parallel/1", "bytes/s"), M("mux_bench", "BM_Parallel/0", "bytes/s")),
        None, MUX),
    Row("mux 4-byte round trip / raw TCP", "ratio",
        ratio(M("mux_bench", "BM_RoundTrip/1", "us"), M("mux_bench", "BM_RoundTrip/0", "us")),
        ("<=", 2.0), MUX),
    Row("mux 4-byte round trip", "us", M("mux_bench", "BM_RoundTrip/1", "us"), None, MUX),
]

# The plugin executable through the host library (issues 5 and 11); argument
# 0 is the plugin, 1 the echo plugin (the same serving code without the
# provider's libraries), shown for comparison.
for arg, who, targets in (("0", "plugin", True), ("1", "echo plugin", False)):
    def t(x):
        return x if targets else None
    ROWS += [
        Row(f"{who}: exec to handshake, median of 20", "ms",
            M("serving_bench", f"BM_ExecToHandshake/{arg}", "ms"), t(("<=", 2.0)), SERVING),
        Row(f"{who}: resident memory after start", "MiB",
            M("serving_bench", f"BM_ResidentMemory/{arg}", "rss_start_kB", 1 / KIB),
            t(("<=", 4.0)), SERVING),
        Row(f"{who}: resident memory after 10,000 calls", "MiB",
            M("serving_bench", f"BM_ResidentMemory/{arg}", "rss_10k_calls_kB", 1 / KIB),
            t(("<=", 5.0)), SERVING),
    ]
    if targets:
        ROWS.append(Row(f"{who}: resident memory after 100,000 calls", "MiB",
                        M("serving_bench", f"BM_ResidentMemory/{arg}", "rss_100k_calls_kB", 1 / KIB),
                        ("<=", 5.0), SERVING))
    ROWS += [
        Row(f"{who}: one 100 MB Plugin.Validate argument, rate", "MB/s",
            M("serving_bench", f"BM_LargeValidate/{arg}", "MB_per_s"), t((">=", 500.0)), SERVING,
            "two 50 MiB texts; the first such call of the instance"),
        Row(f"{who}: resident memory after one 100 MB Plugin.Validate / argument", "x",
            M("serving_bench", f"BM_LargeValidate/{arg}", "rss_over_argument"), t(("<=", 2.5)),
            SERVING),
        Row(f"{who}: small call round trip, median", "us",
            M("serving_bench", f"BM_SmallCallRoundTrip/{arg}", "median_us"), t(("<=", 100.0)),
            SERVING),
        Row(f"{who}: small call round trip, p99", "us",
            M("serving_bench", f"BM_SmallCallRoundTrip/{arg}", "p99_us"), None, SERVING),
        Row(f"{who}: calls per second, 16 callers", "calls/s",
            M("serving_bench", f"BM_Throughput16/{arg}", "calls_per_s"), t((">=", 20000.0)),
            SERVING),
    ]

# Waiting costs nothing (issue 23): a connected plugin with no call in
# flight, and the latency rows again with everything on two CPUs.
ROWS.append(Row("plugin: idle CPU for 10 s after 1,000 calls", "% core",
                M("serving_bench", "BM_IdleCpu/0", "idle_cpu_percent"), ("<=", 0.5), SERVING,
                "user + system time of every plugin thread, from /proc"))
PINNED_SERVING = pinned("serving_bench")
ROWS += [
    Row(f"plugin, {PINNED_CPUS} CPUs: small call round trip, median", "us",
        M(PINNED_SERVING, "BM_SmallCallRoundTrip/0", "median_us"), ("<=", 100.0), SERVING,
        "the benchmark (the host) and the plugin pinned with taskset"),
    Row(f"plugin, {PINNED_CPUS} CPUs: small call round trip, p99", "us",
        M(PINNED_SERVING, "BM_SmallCallRoundTrip/0", "p99_us"), None, SERVING),
    Row(f"plugin, {PINNED_CPUS} CPUs: calls per second, 16 callers", "calls/s",
        M(PINNED_SERVING, "BM_Throughput16/0", "calls_per_s"), (">=", 20000.0), SERVING),
    Row(f"plugin, {PINNED_CPUS} CPUs: idle CPU for 10 s after 1,000 calls", "% core",
        M(PINNED_SERVING, "BM_IdleCpu/0", "idle_cpu_percent"), None, SERVING),
]

# "Plugin.Diff" of a chart with 1, 10 and 100 streams (issue 11).
for n in (1, 10, 100):
    for stat, counter in (("median", "median_us"), ("p99", "p99_us")):
        ROWS.append(Row(f"Plugin.Diff chart {n} streams, {stat}", "us",
                        M("e2e_bench", f"BM_PluginDiffChart/{n}", counter), None, E2E))
# The plan of 100 streams against moving an answer of the same size through
# the echo plugin, in the same run (issue 22).
ROWS += [
    Row("echo plugin: Plugin.Diff reply of a 100-stream chart, median", "us",
        M("e2e_bench", "BM_EchoDiffChartReply/100", "median_us"), None, E2E,
        "the same attributes and texts, no schema work"),
    Row("Plugin.Diff chart 100 streams vs echo round trip of the same reply size, median", "x",
        ratio(M("e2e_bench", "BM_PluginDiffChart/100", "median_us"),
              M("e2e_bench", "BM_EchoDiffChartReply/100", "median_us")),
        ("<=", 3.0), E2E, "the echo call's request carries the reply's texts too"),
]

# The schema engine alone: the plan of a new chart in the provider, without
# RPC (issue 22).
PROVIDER = "src/ostrelo/provider_bench.cc"
for n, target in ((1, 0.01), (10, 0.04), (100, 0.30)):
    ROWS.append(Row(f"provider plan of a new chart, {n} stream{'s' if n > 1 else ''}", "ms",
                    M("ostrelo_bench", f"BM_DiffNewChart/{n}", "ms"), ("<=", target), PROVIDER))

# Set operations per element at 10,000 elements (issue 22).
SETS = "src/toolkit/schema/field_reader_bench.cc"
for fn, label, target in (("BM_WriteSet", "write a set", 1.0),
                          ("BM_ReadSetFromFlatMap", "read a set from flat keys", 1.0),
                          ("BM_ReadSetFromConfig", "read a set from a configuration", 1.0),
                          ("BM_ReadEveryElementByCode", "read every element by code", 1.5)):
    ROWS.append(Row(f"{label}, 10,000 elements, per element", "us",
                    M("schema_bench", f"{fn}/10000", "us", 1e-4), ("<=", target), SETS))

# Diff and State() growth per 10x set elements (issue 7), and their cost at
# 10,000 elements (issue 22).
for fn, label, target in (("BM_Diff", "Diff", 20.0), ("BM_ApplyState", "State()", 15.0)):
    for lo in (10, 100, 1000):
        ROWS.append(Row(f"{label} {lo} -> {lo * 10} elements growth", "x",
                        ratio(M("schema_bench", f"{fn}/{lo * 10}", "us"),
                              M("schema_bench", f"{fn}/{lo}", "us")),
                        ("<=", 12.0), DIFF))
    ROWS.append(Row(f"{label} 10,000 elements", "ms",
                    M("schema_bench", f"{fn}/10000", "ms"), ("<=", target), DIFF))

# The service client against the sandbox (issue 8).
for threads in (1, 16):
    ROWS.append(Row(f"client GETs per second, {threads} thread{'s' if threads > 1 else ''}",
                    "req/s", M("client_bench", f"BM_Gets/threads:{threads}", "requests/s"),
                    None, CLIENT))

# The development host: plan + apply + destroy of 1,000 resources (issue 11).
# An operation is one create or one delete (2,000 in a run); the service
# answers about 5,000 requests, since a create is confirmed by a read and a
# delete follows a read and is confirmed by another.
LIFE0 = "BM_DevhostLifecycle1000/latency_ms:0"
LIFE20 = "BM_DevhostLifecycle1000/latency_ms:20"
ROWS += [
    Row("devhost 1,000 resources, plugin CPU per 1,000 operations", "s",
        M("e2e_bench", LIFE0, "plugin_cpu_s_per_1000_ops"), ("<=", 0.30), E2E,
        "creates and deletes; the plans and reads around them are in the CPU"),
    Row("devhost 1,000 resources at 20 ms, plugin CPU per 1,000 operations", "s",
        M("e2e_bench", LIFE20, "plugin_cpu_s_per_1000_ops"), ("<=", 0.30), E2E),
    Row("devhost 1,000 resources at 20 ms, parallelism 10: wall / ideal", "x",
        M("e2e_bench", LIFE20, "wall_over_ideal"), ("<=", 1.2), E2E,
        "ideal = 2 phases (apply, destroy) x 1,000 x 20 ms / 10"),
    Row("devhost 1,000 resources at 20 ms: wall / request ideal", "x",
        M("e2e_bench", LIFE20, "wall_over_request_ideal"), ("<=", 1.2), E2E,
        "request ideal = service requests x 20 ms / 10, the true lower bound"),
    Row("devhost 1,000 resources: service requests", "requests",
        M("e2e_bench", LIFE20, "service_requests"), None, E2E),
]
for run, label in ((LIFE0, "no latency"), (LIFE20, "20 ms")):
    ROWS += [
        Row(f"devhost 1,000 resources, {label}: wall of plan + apply + destroy", "s",
            M("e2e_bench", run, "wall_s"), None, E2E),
        Row(f"devhost 1,000 resources, {label}: plugin CPU", "s",
            M("e2e_bench", run, "plugin_cpu_s"), None, E2E, "three plugin processes"),
        Row(f"devhost 1,000 resources, {label}: devhost CPU", "s",
            M("e2e_bench", run, "devhost_cpu_s"), None, E2E, "three devhost processes"),
        Row(f"devhost 1,000 resources, {label}: stand-in service CPU", "s",
            M("e2e_bench", run, "service_cpu_s"), None, E2E),
    ]
    for phase in ("plan", "apply", "destroy"):
        ROWS.append(Row(f"devhost 1,000 resources, {label}: {phase} wall", "s",
                        M("e2e_bench", run, f"{phase}_wall_s"), None, E2E))
# The same runs with devhost, the plugins and the stand-in service on two
# CPUs.
for run, label in ((LIFE0, "no latency"), (LIFE20, "20 ms")):
    ROWS.append(Row(f"devhost 1,000 resources, {label}, {PINNED_CPUS} CPUs: plugin CPU per 1,000 "
                    "operations", "s", M(pinned("e2e_bench"), run, "plugin_cpu_s_per_1000_ops"),
                    None, E2E))
