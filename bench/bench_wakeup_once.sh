#!/usr/bin/env bash
# One wake-up of the whole unit, inside a fresh sandbox: prints the milliseconds from
# starting device_manager to "equipment manage start", the number of programs it
# started, and the summed proportional set size of every process of the running unit,
# then one line per process. With "ten" every multicast channel is enabled first.
#
# Floor, in the same sandbox: as many interpreter starts one after the other as the unit has
# programs (each daemon hosts one; fork and exec included), plus one start of GStreamer
# through python3-gi (the channels' pipeline host). Left out: the board's own start-up and
# the web server, which device_manager starts after the wake-up.
set -u
cd /home/root/QEL_R8KM/Application || exit 1
if [[ ${1:-} == ten ]]; then
    python3 - <<'PY'
import json
p = "/mnt/data/config/Config_Multicast.json"
d = json.load(open(p))
for n in range(1, 11):
    d["mul_en%d" % n] = 1
json.dump(d, open(p, "w"), indent=4)
PY
fi
log=/tmp/dm.log
t0=$(date +%s%N)
./device_manager >"$log" 2>&1 &
for _ in $(seq 1 600); do
    grep -q "equipment manage start" "$log" && break
    sleep 0.005
done
t1=$(date +%s%N)
grep -q "equipment manage start" "$log" || { echo "no wake-up"; exit 1; }
sleep 1 # let the monitor's sniffers and the pipelines settle before measuring memory
programs=$(grep -c "start_proc\[" "$log")
pss=0
declare -A per=()
for p in /proc/[0-9]*; do
    [[ $p == /proc/$$ || $p == /proc/$BASHPID ]] && continue
    kb=$(awk '/^Pss:/ {print $2}' "$p/smaps_rollup" 2>/dev/null)
    [[ -n $kb ]] || continue
    name=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null | awk '{n = $1; for (i = 1; i <= NF; i++) if ($i ~ /\.py$/) n = $i; sub(".*/", "", n); print n}')
    # The sandbox's own shell and its sleeper are no part of the unit.
    [[ -n $name && $name != bash && $name != sleep ]] || continue
    pss=$((pss + kb))
    per[$name]=$((${per[$name]:-0} + kb))
done
kill %1 2>/dev/null
f0=$(date +%s%N)
for _ in $(seq 1 "$programs"); do python3 -c pass; done
GST_REGISTRY=/etc/qel/audio/gst-registry.bin python3 -c 'import gi; gi.require_version("Gst", "1.0"); from gi.repository import Gst; Gst.init(None)'
f1=$(date +%s%N)
echo "wakeup_ms $(((t1 - t0) / 1000000)) programs $programs pss_kib $pss floor_ms $(((f1 - f0) / 1000000))"
for n in "${!per[@]}"; do echo "pss_of $n ${per[$n]}"; done | sort -k3 -n -r
