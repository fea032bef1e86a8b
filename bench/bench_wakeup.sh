#!/usr/bin/env bash
# Wake-up time of the whole unit and its memory, over several fresh sandboxes.
#   bench/bench_wakeup.sh [runs] [image]
set -eu
cd "$(dirname "$0")/.."
runs=${1:-5}
image=${2:-build/image}
out=$(for _ in $(seq 1 "$runs"); do
    tools/unit run --image "$image" -- "$PWD/bench/bench_wakeup_once.sh"
done)
echo "$out"
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
t=$(echo "$out" | awk '/^wakeup_ms/ {print $2}' | median)
m=$(echo "$out" | awk '/^wakeup_ms/ {print $6}' | median)
p=$(echo "$out" | awk '/^wakeup_ms/ {print $4}' | tail -1)
echo "runs $runs, programs $p: wake-up median $t ms, unit PSS median $m KiB"
