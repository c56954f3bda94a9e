#!/usr/bin/env python3
"""Runs every benchmark of a release build and prints one table.

  bench/run.py [--build DIR] [--repetitions N] [--min-time S] [--filter REGEX]
               [--only NAME,...] [--no-pinned]

Every BUILD/bin/*_bench executable (or those --only names) runs once with
Google Benchmark's JSON output (N repetitions, median reported; benchmarks
that fix their own iterations or repetitions keep them), its console output
kept in BUILD/bench/NAME.log. Right after rpc_bench, gobcheck measures the
host library on the same files. The executables of rows.PINNED then run
again under taskset on rows.PINNED_CPUS CPUs (unless --no-pinned), their
output in BUILD/bench/NAME@Ncpus.log. Then the rows of bench/rows.py are computed and
printed with their targets, followed by every benchmark no row names. The
table is also written to BUILD/bench/table.json.

Exit status: 1 when a benchmark executable failed (crashed, timed out, or
reported an error), 0 otherwise, whether or not the targets are met.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import rows as table  # noqa: E402

GOBCHECK = os.path.join(ROOT, "..", "shared", "tools", "gobcheck", "gobcheck")
GOB_FILES = {
    "InstanceDiff": "src/rpc/testdata/diff1000.gob",
    "ResourceConfig": "src/rpc/testdata/config-nested.gob",
}
TIME_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class Missing(Exception):
    """A figure the row needs is not in the results."""


class Failed(Exception):
    """The benchmark behind a row reported an error."""


class Results:
    def __init__(self):
        self.runs = {}  # executable -> list of JSON benchmark entries
        self.failures = {}  # executable -> why it did not finish
        self.gob_figures = {}  # (kind, side) -> MB/s of the host library
        self.gob_error = None
        self.used = set()  # (executable, run_name) that some row read

    def entry(self, exe, run):
        if exe not in self.runs:
            raise Failed(self.failures[exe]) if exe in self.failures else Missing(f"no {exe}")
        names = []
        for b in self.runs[exe]:
            n = b.get("run_name", b["name"])
            if (n == run or n.startswith(run + "/")) and n not in names:
                names.append(n)
        if not names:
            raise Missing(f"{exe} has no run {run}")
        name = names[0]
        self.used.add((exe, name))
        mine = [b for b in self.runs[exe] if b.get("run_name", b["name"]) == name]
        errors = [b for b in mine if b.get("error_occurred")]
        if errors:
            raise Failed(f"{exe} {name}: {errors[0].get('error_message', 'error')}")
        medians = [b for b in mine if b.get("aggregate_name") == "median"]
        if medians:
            return medians[0], None
        runs = [b for b in mine if b.get("run_type", "iteration") == "iteration"]
        if not runs:
            raise Missing(f"{exe} {name} has no result")
        return runs[0], runs

    def figure(self, exe, run, field):
        b, runs = self.entry(exe, run)

        def one(e):
            if field in TIME_SCALE:
                return e["real_time"] * TIME_SCALE[e.get("time_unit", "ns")] / TIME_SCALE[field]
            key = "bytes_per_second" if field == "bytes/s" else field
            if key not in e:
                raise Missing(f"{exe} {run} reports no {field}")
            return float(e[key])

        # Repetitions without aggregates: the median of the repetitions.
        return statistics.median(one(e) for e in runs) if runs else one(b)

    def gob(self, kind, side):
        if (kind, side) not in self.gob_figures:
            raise Failed(self.gob_error or "gobcheck figures missing")
        return self.gob_figures[(kind, side)]


def run_bench(exe_path, out_dir, args, name=None, prefix=(), bench_filter=None):
    name = name or os.path.basename(exe_path)
    bench_filter = args.filter if bench_filter is None else bench_filter
    out_json = os.path.join(out_dir, name + ".json")
    log = os.path.join(out_dir, name + ".log")
    if os.path.exists(out_json):
        os.remove(out_json)
    cmd = [*prefix, exe_path, f"--benchmark_out={out_json}", "--benchmark_out_format=json",
           f"--benchmark_repetitions={args.repetitions}",
           "--benchmark_report_aggregates_only=true",
           f"--benchmark_min_time={args.min_time}"]
    if bench_filter:
        cmd.append(f"--benchmark_filter={bench_filter}")
    start = time.monotonic()
    with open(log, "w") as f:
        try:
            proc = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, cwd=out_dir,
                                  timeout=args.timeout)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            status = "timeout"
    took = time.monotonic() - start
    entries = []
    if os.path.exists(out_json):
        try:
            with open(out_json) as f:
                entries = json.load(f).get("benchmarks", [])
        except json.JSONDecodeError:
            pass  # cut short by a crash: whatever the console log shows
    return status, took, entries, log


def measure_gob(results, seconds):
    """The host library's MB/s per record kind and side, best of one core and
    all cores (the one-core setting is usually its faster one)."""
    if not os.access(GOBCHECK, os.X_OK):
        results.gob_error = f"{GOBCHECK} not found"
        return
    for kind, rel in GOB_FILES.items():
        for procs in ("1", None):
            env = dict(os.environ)
            if procs:
                env["GOMAXPROCS"] = procs
            else:
                env.pop("GOMAXPROCS", None)
            with open(os.path.join(ROOT, rel), "rb") as data:
                proc = subprocess.run([GOBCHECK, "bench", "--seconds", str(seconds), kind],
                                      stdin=data, capture_output=True, text=True, env=env)
            if proc.returncode != 0:
                results.gob_error = f"gobcheck bench {kind}: {proc.stderr.strip()}"
                return
            for line in proc.stdout.splitlines():
                m = re.match(r"(encode|decode) (\S+) MB/s=([0-9.]+)", line)
                if m:
                    key = (m.group(2), m.group(1))
                    results.gob_figures[key] = max(results.gob_figures.get(key, 0.0),
                                                   float(m.group(3)))


def pinned_cpus(n):
    """The first `n` CPUs this process may run on, as taskset's list, or None
    when there are fewer."""
    cpus = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in cpus[:n]) if len(cpus) >= n else None


def record(results, exe, status, took, entries, log):
    print(f"bench: {exe:<20} {took:6.1f} s  {'ok' if status == 0 else f'FAILED ({status}), log {log}'}",
          flush=True)
    results.runs[exe] = entries
    if status != 0:
        results.failures[exe] = f"{exe} exited with {status} (log {log})"
        if not entries:
            del results.runs[exe]


def fmt_value(v):
    a = abs(v)
    if a >= 1000:
        return f"{v:,.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 0.01 or a == 0:
        return f"{v:.2f}"
    return f"{v:.3g}"


def fmt_target(t):
    return "—" if t is None else f"{'≥' if t[0] == '>=' else '≤'} {fmt_value(t[1])}"


def verdict(v, t):
    if t is None:
        return "—"
    op, limit = t
    if op == ">=":
        return "yes" if v >= limit else f"NO, {100 * (limit - v) / limit:.0f}% short"
    return "yes" if v <= limit else f"NO, {100 * (v - limit) / limit:.0f}% over"


def compute_rows(results):
    out = []
    for row in table.ROWS:
        rec = {"name": row.name, "unit": row.unit, "target": fmt_target(row.target),
               "met": "—", "value": None, "note": row.note}
        try:
            v = row.value(results)
            rec["value"] = v
            rec["shown"] = fmt_value(v)
            rec["met"] = verdict(v, row.target)
        except (Missing, Failed, ZeroDivisionError) as e:
            if row.source and not os.path.exists(os.path.join(ROOT, row.source)):
                rec["shown"] = "pending"
                rec["note"] = f"needs {row.source}"
            elif isinstance(e, Failed):
                rec["shown"] = "error"
                rec["note"] = str(e)
            else:
                rec["shown"] = "missing"
                rec["note"] = str(e) + (f" ({row.note})" if row.note else "")
        out.append(rec)
    return out


def other_rows(results):
    out = []
    for exe in sorted(results.runs):
        seen = []
        for b in results.runs[exe]:
            name = b.get("run_name", b["name"])
            if (exe, name) in results.used or name in seen:
                continue
            if b.get("aggregate_name") not in (None, "median") or "real_time" not in b:
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            seen.append(name)
            label = f" ({b['label']})" if b.get("label") else ""
            rec = {"name": f"{exe}: {name}{label}", "target": "—", "met": "—", "note": ""}
            if b.get("error_occurred"):
                rec.update(shown="error", unit="", note=b.get("error_message", ""))
            elif "bytes_per_second" in b:
                rec.update(value=b["bytes_per_second"] / 1e6, unit="MB/s")
                rec["shown"] = fmt_value(rec["value"])
            else:
                seconds = b["real_time"] * TIME_SCALE[b.get("time_unit", "ns")]
                unit = next((u for u in ("s", "ms", "us") if seconds >= TIME_SCALE[u]), "ns")
                rec.update(value=seconds / TIME_SCALE[unit], unit=unit)
                rec["shown"] = fmt_value(rec["value"])
            out.append(rec)
    return out


def print_table(recs):
    heads = ("name", "value", "unit", "target", "met")
    cols = [[r["name"], r["shown"], r["unit"], r["target"], r["met"]] for r in recs]
    widths = [max(len(h), *(len(c[i]) for c in cols)) for i, h in enumerate(heads)]

    def line(cells):
        parts = []
        for i, c in enumerate(cells):
            parts.append(c.rjust(widths[i]) if i == 1 else c.ljust(widths[i]))
        return "  ".join(parts).rstrip()

    print(line(heads))
    print(line(["-" * w for w in widths]))
    for c in cols:
        print(line(c))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--repetitions", type=int, default=int(os.environ.get("BENCH_REPETITIONS", 3)))
    ap.add_argument("--min-time", type=float, default=float(os.environ.get("BENCH_MIN_TIME", 0.2)))
    ap.add_argument("--timeout", type=float, default=600, help="seconds per executable")
    ap.add_argument("--gob-seconds", type=float, default=1.0)
    ap.add_argument("--filter", default="", help="--benchmark_filter for every executable")
    ap.add_argument("--only", default="", help="comma-separated executables to run (all by default)")
    ap.add_argument("--no-pinned", action="store_true", help="leave out the runs on pinned CPUs")
    args = ap.parse_args()

    args.build = os.path.abspath(args.build)
    bin_dir = os.path.join(args.build, "bin")
    out_dir = os.path.join(args.build, "bench")
    os.makedirs(out_dir, exist_ok=True)
    exes = sorted(f for f in os.listdir(bin_dir) if f.endswith("_bench")) if os.path.isdir(bin_dir) else []
    if args.only:
        wanted = set(args.only.split(","))
        exes = [e for e in exes if e in wanted]
    if not exes:
        print(f"bench: no *_bench executables in {bin_dir}", file=sys.stderr)

    results = Results()
    begin = time.monotonic()
    for exe in exes:
        status, took, entries, log = run_bench(os.path.join(bin_dir, exe), out_dir, args)
        record(results, exe, status, took, entries, log)
        if exe == "rpc_bench":
            measure_gob(results, args.gob_seconds)
    cpus = pinned_cpus(table.PINNED_CPUS)
    for exe, bench_filter in table.PINNED.items():
        if args.no_pinned or exe not in exes:
            continue
        name = table.pinned(exe)
        if cpus is None:
            results.failures[name] = f"fewer than {table.PINNED_CPUS} CPUs to pin to"
            continue
        status, took, entries, log = run_bench(os.path.join(bin_dir, exe), out_dir, args, name,
                                               ("taskset", "-c", cpus), bench_filter)
        record(results, name, status, took, entries, log)

    recs = compute_rows(results) + other_rows(results)
    print(f"\nbenchmarks ran in {time.monotonic() - begin:.0f} s ({args.repetitions} repetitions, "
          f"median; build {args.build})\n")
    print_table(recs)
    notes = {}
    for r in recs:
        if r.get("note"):
            notes.setdefault(r["note"], []).append(r["name"])
    if notes:
        print("\nnotes:")
        for note, names in notes.items():
            who = names[0] if len(names) == 1 else f"{names[0]} and {len(names) - 1} more"
            print(f"  {who}: {note}")
    met = sum(r["met"] == "yes" for r in recs)
    missed = sum(r["met"].startswith("NO") for r in recs)
    pending = sum(r["shown"] in ("pending", "missing", "error") for r in recs)
    print(f"\ntargets met: {met}, not met: {missed}, rows without a value: {pending}")
    with open(os.path.join(out_dir, "table.json"), "w") as f:
        json.dump(recs, f, indent=1, default=str)
    return 1 if results.failures else 0


if __name__ == "__main__":
    sys.exit(main())
