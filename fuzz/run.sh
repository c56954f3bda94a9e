#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (cmake --preset fuzz):
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# TARGET is a name such as "numbers" (default: every BUILD_DIR/bin/*_fuzz).
#
# Per target: first every saved input under fuzz/regressions/TARGET/ runs
# once; then the fuzzer runs for SECONDS on a working corpus kept in
# BUILD_DIR/corpus/TARGET (new inputs go there, never into the repository),
# seeded from fuzz/corpus/TARGET/ and the seeds made from the gobcheck
# fixtures. A crash, a sanitizer report, a leak, an input running longer than
# FUZZ_TIMEOUT seconds (default 10) or more than 2 GB of memory fails the
# target; the input is left in BUILD_DIR/artifacts/TARGET/ and the log in
# BUILD_DIR/logs/TARGET.log. The exit status is 1 when any target failed.
# FUZZ_JOBS (default 1) targets run at the same time; the reports are
# printed in target order once all have ended.
#
# A finding in code that is not fixed yet is marked by a file
# fuzz/regressions/TARGET/OPEN that says what is open; that target's failure
# is then reported as "open" and does not fail the run, unless FUZZ_STRICT=1
# (make fuzz sets it). Remove OPEN with the fix.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
timeout=${FUZZ_TIMEOUT:-10}
jobs=${FUZZ_JOBS:-1}
fixtures=$root/../shared/tools/gobcheck/fixtures

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/bin/*_fuzz; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/bin" >&2
  exit 1
fi

mkdir -p "$build/logs" "$build/seeds"
if [ -d "$fixtures" ]; then
  python3 "$root/fuzz/make_seeds.py" fixtures "$fixtures" "$build/seeds"
else
  echo "fuzz: $fixtures not found; running without the fixture seeds" >&2
fi

# Fuzzes one target; its report lines go to $build/logs/NAME.report and its
# outcome, ok or failed, to $build/logs/NAME.outcome. Targets run in
# parallel, so nothing here touches state shared between them.
fuzz_target() {
  local name=$1
  local bin=$build/bin/${name}_fuzz
  local log=$build/logs/$name.log
  local work=$build/corpus/$name
  local artifacts=$build/artifacts/$name/
  mkdir -p "$work" "$artifacts"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $name: no executable $bin"
    return 2
  fi

  local regressions=()
  if [ -d "$root/fuzz/regressions/$name" ]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done \
      < <(find "$root/fuzz/regressions/$name" -type f ! -name '*.md' ! -name OPEN -print0 | sort -z)
  fi
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! "$bin" -timeout="$timeout" -rss_limit_mb=2048 "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz: $name: a saved regression input fails (log: $log)"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|Running:)|runtime error|_fuzz: ' "$log" | tail -n 8
      return 1
    fi
  fi

  local corpora=("$work")
  for d in "$root/fuzz/corpus/$name" "$build/seeds/$name"; do
    [ -d "$d" ] && corpora+=("$d")
  done
  local start status took runs cov
  start=$(date +%s)
  "$bin" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" -print_final_stats=1 "${corpora[@]}" >>"$log" 2>&1
  status=$?
  took=$(($(date +%s) - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1)
  if [ $status -eq 0 ]; then
    printf 'fuzz: %-12s ok      %4ss  %10s runs  %s  (%s regression inputs)\n' \
      "$name" "$took" "${runs:-?}" "${cov:-cov: ?}" "${#regressions[@]}"
    return 0
  fi
  printf 'fuzz: %-12s FAILED  %4ss  status %s  log %s\n' "$name" "$took" "$status" "$log"
  grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)|runtime error|_fuzz: ' \
    "$log" | tail -n 8
  return 1
}

# Up to FUZZ_JOBS targets at a time, each a single process on its own core:
# every target still gets its SECONDS of fuzzing.
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  rm -f "$build/logs/$name.outcome"
  {
    fuzz_target "$name" >"$build/logs/$name.report" 2>&1
    case $? in 0) outcome=ok ;; 2) outcome=missing ;; *) outcome=failed ;; esac
    echo "$outcome" >"$build/logs/$name.outcome"
  } &
done
wait

failed=()
open_findings=()
for name in "${targets[@]}"; do
  cat "$build/logs/$name.report"
  outcome=$(cat "$build/logs/$name.outcome" 2>/dev/null)
  [ "$outcome" = ok ] && continue
  open=$root/fuzz/regressions/$name/OPEN
  if [ "$outcome" = failed ] && [ -f "$open" ] && [ "${FUZZ_STRICT:-0}" != 1 ]; then
    echo "fuzz: $name: known open finding, not counted: $(head -n 1 "$open")"
    open_findings+=("$name")
  else
    failed+=("$name")
  fi
done

if [ ${#open_findings[@]} -gt 0 ]; then
  echo "fuzz: open findings (see fuzz/regressions/*/OPEN): ${open_findings[*]}"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
