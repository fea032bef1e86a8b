#!/usr/bin/env bash
# Wake-up time of the whole unit and its memory, over several fresh sandboxes, with factory
# settings and with all ten multicast channels enabled.
#   bench/bench_wakeup.sh [runs] [image]
# Each run's floor, and what a run leaves out (the board's start-up, the web server), are
# bench_wakeup_once.sh's; this prints their medians and the ratio.
set -eu
cd "$(dirname "$0")/.."
runs=${1:-5}
image=${2:-build/image}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for mode in factory ten; do
    out=$(for _ in $(seq 1 "$runs"); do
        tools/unit run --image "$image" -- "$PWD/bench/bench_wakeup_once.sh" "$mode"
    done)
    t=$(echo "$out" | awk '/^wakeup_ms/ {print $2}' | median)
    m=$(echo "$out" | awk '/^wakeup_ms/ {print $6}' | median)
    f=$(echo "$out" | awk '/^wakeup_ms/ {print $8}' | median)
    p=$(echo "$out" | awk '/^wakeup_ms/ {print $4}' | tail -1)
    echo "$mode: runs $runs, programs $p: wake-up median $t ms, floor $f ms ($(awk -v a="$t" -v b="$f" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')x); unit PSS median $((m / 1024)) MiB"
    echo "$out" | awk '/^pss_of/ {s[$2] = s[$2] " " $3} END {for (n in s) print "  " n ":" s[n] " KiB"}' | sort
done
