#!/usr/bin/env bash
# One wake-up of the whole unit, inside a fresh sandbox: prints the milliseconds from
# starting device_manager to "equipment manage start", the number of programs it
# started, and the summed proportional set size of every process of the running unit.
set -u
cd /home/root/QEL_R8KM/Application || exit 1
log=/tmp/dm.log
t0=$(date +%s%N)
./device_manager >"$log" 2>&1 &
for _ in $(seq 1 600); do
    grep -q "equipment manage start" "$log" && break
    sleep 0.01
done
t1=$(date +%s%N)
grep -q "equipment manage start" "$log" || { echo "no wake-up"; exit 1; }
sleep 1 # let the monitor's sniffers and the pipelines settle before measuring memory
programs=$(grep -c "start_proc\[" "$log")
pss=0
for p in /proc/[0-9]*; do
    [[ $p == /proc/$$ || $p == /proc/$BASHPID ]] && continue
    kb=$(awk '/^Pss:/ {print $2}' "$p/smaps_rollup" 2>/dev/null)
    [[ -n $kb ]] && pss=$((pss + kb))
done
echo "wakeup_ms $(((t1 - t0) / 1000000)) programs $programs pss_kib $pss"
