#!/usr/bin/env bash
# Time from a daemon's death during a page to the unit paging again, per daemon, median of
# the given rounds (5 unless given); the floor is the cold start of the unit to its first
# page, measured in the same run. Left out: the audio itself (the page counts as playing once
# the channel's rule is gone and the status file names it).
#   bench/bench_recovery.sh [rounds] [build]
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-5}
build=${2:-build}
tools/unit run --image "$build/image" --cwd "$PWD/$build/tests/unit_e2e" --env FAULT_ROUNDS="$rounds" -- \
    "$PWD/$build/tests/unit_e2e/fault_recovery_test" --gtest_filter='*Killing*' | grep '^recovery'
