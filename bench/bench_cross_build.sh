#!/usr/bin/env bash
# The armhf cross build next to the native one, in the same run: configure and build time from
# scratch, the test time of the same tests (the emulated run's selection) natively
# and under qemu-user, and the staged images' sizes per program and in total. The tests run as
# tools/run-tests runs them: within the shared message-queue allowance, without the capture tests
# (no live capture under emulation) and the script tests (run alone by tools/run-tests).
#   bench/bench_cross_build.sh [--jobs N] [--rounds R]
# The native figures are the floor of each ratio. Left out: the set-up (apt) time and the
# capture and script tests. Builds go to build-bench/ (removed first).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
rounds=3
while (($#)); do
    case $1 in
        --jobs) jobs=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        *) echo "usage: bench/bench_cross_build.sh [--jobs N] [--rounds R]" >&2; exit 2 ;;
    esac
done
tools/setup.sh --arm >/dev/null
root=$PWD/build-bench
mkdir -p "$root"
log=$root/log.txt
: >"$log"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A args=([native]="" [armhf]="--toolchain $PWD/cmake/armhf-toolchain.cmake")
declare -A conf build tests
for arch in native armhf; do conf[$arch]=""; build[$arch]=""; tests[$arch]=""; done
failed=""

for ((r = 1; r <= rounds; r++)); do
    for arch in native armhf; do
        dir=$root/$arch
        rm -rf "$dir"
        t=$(now)
        # shellcheck disable=SC2086
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${args[$arch]} >>"$log" 2>&1
        conf[$arch]+="$(since "$t") "
        t=$(now)
        cmake --build "$dir" -j"$jobs" >>"$log" 2>&1
        build[$arch]+="$(since "$t") "
        t=$(now)
        if ! ctest --test-dir "$dir" -j2 --timeout 900 -LE '^(capture|script)$' \
            --resource-spec-file "$PWD/tests/ctest-resources.json" --output-on-failure >"$dir/ctest.txt" 2>&1; then
            failed+="round $r $arch: $(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' "$dir/ctest.txt" | tr '\n' ' ')"$'\n'
            cp "$dir/ctest.txt" "$root/ctest-failed-$r-$arch.txt"
        fi
        tests[$arch]+="$(since "$t") "
    done
done

fig() { tr ' ' '\n' <<<"$1" | grep . | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf 'rounds %d, build -j%d, tests -j2, %d cpus\n' "$rounds" "$jobs" "$(nproc)"
printf '%-22s %10s %10s %7s\n' "median seconds" native armhf ratio
for what in conf build tests; do
    declare -n v=$what
    n=$(fig "${v[native]}")
    a=$(fig "${v[armhf]}")
    printf '%-22s %10s %10s %7s   (%s | %s)\n' "$what" "$n" "$a" "$(ratio "$a" "$n")" \
        "${v[native]% }" "${v[armhf]% }"
done

# The slowest emulated tests beside their native time (last round).
slowest() { sed -n 's/.*Test *#[0-9]*: \([^ ]*\) .*Passed *\([0-9.]*\) sec/\1 \2/p' "$1"; }
echo "slowest tests under emulation (s): armhf native ratio"
join <(slowest "$root/armhf/ctest.txt" | sort) <(slowest "$root/native/ctest.txt" | sort) |
    sort -k2,2nr | head -6 | awk '{printf "  %-24s %7.1f %7.1f %6.2f\n", $1, $2, $3, $2 / ($3 > 0 ? $3 : 0.01)}'

# Image sizes: the native image as staged and stripped, the armhf image (staged stripped).
prog() { awk '/^  [^ ]/ && $2 ~ /^[0-9]+$/ {print $1, $2, $3}' "$1"; }
echo "programs (bytes): native staged, native stripped, armhf"
join <(prog "$root/native/image-sizes.txt" | sort) <(prog "$root/armhf/image-sizes.txt" | sort) |
    awk '{printf "  %-20s %9d %9d %9d\n", $1, $2, $3, $5; n += $2; s += $3; a += $5}
         END {printf "  %-20s %9d %9d %9d  (%.2f of native stripped)\n", "all programs", n, s, a, a / s}'
grep '^image total' "$root/native/image-sizes.txt" | sed 's/^/  native /'
grep '^image total' "$root/armhf/image-sizes.txt" | sed 's/^/  armhf  /'
if [[ -n $failed ]]; then
    printf 'failed tests (their time is in the figures; output in %s/ctest-failed-*):\n%s' "$root" "$failed"
    exit 1
fi
