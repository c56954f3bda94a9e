#!/usr/bin/env bash
# Runs the gob benchmark of this project and the host library's figures for
# the same files side by side, in one run:
#   bench/gob_compare.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR defaults to build/release (it must hold bin/rpc_bench); SECONDS
# is the measuring time of each side per figure (default 2). The host
# library is measured twice, on one core (GOMAXPROCS=1, its steadier and
# here faster setting) and with all cores; the ratio uses the better one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
seconds=${2:-2}
gobcheck=$root/../shared/tools/gobcheck/gobcheck
data=$root/src/rpc/testdata

ours=$("$build/bin/rpc_bench" --benchmark_min_time="$seconds" 2>/dev/null)
printf '%-8s %-15s %12s %12s %12s %8s\n' side type "ours MB/s" "go 1 core" "go all" ratio
for kind in InstanceDiff:diff1000.gob ResourceConfig:config-nested.gob; do
  type=${kind%%:*}
  file=$data/${kind#*:}
  go1=$(GOMAXPROCS=1 "$gobcheck" bench --seconds "$seconds" "$type" < "$file")
  goall=$("$gobcheck" bench --seconds "$seconds" "$type" < "$file")
  for side in encode decode; do
    name="BM_${side^}_$type"
    mine=$(awk -v n="$name" '$1 == n { for (i = 1; i <= NF; i++) if ($i ~ /^MB=/) { sub(/^MB=/, "", $i); sub(/\/s$/, "", $i); print $i } }' <<<"$ours")
    # Google Benchmark may print 1.5k for 1500.
    if [[ $mine == *k ]]; then mine=$(awk -v v="${mine%k}" 'BEGIN { print v * 1000 }'); fi
    g1=$(awk -v s="$side" '$1 == s { sub(/MB\/s=/, "", $3); print $3 }' <<<"$go1")
    ga=$(awk -v s="$side" '$1 == s { sub(/MB\/s=/, "", $3); print $3 }' <<<"$goall")
    ratio=$(awk -v m="$mine" -v a="$g1" -v b="$ga" 'BEGIN { g = a > b ? a : b; printf "%.2fx", m / g }')
    printf '%-8s %-15s %12s %12s %12s %8s\n' "$side" "$type" "$mine" "$g1" "$ga" "$ratio"
  done
done
