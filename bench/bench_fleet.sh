#!/usr/bin/env bash
# bench_fleet.sh [UNITS] [SECONDS]: a building of UNITS whole units (default 10) made by
# tools/fleet, each playing to a clocked sink, and one page of SECONDS (default 5) to all:
#   - memory (PSS) and CPU per unit, idle and during the page;
#   - first packet -> the last unit's receipt at the broker;
#   - first-sample skew across units (median, maximum), from the sinks' render instants, and
#     beside it the skew of the first packet's arrival as each pipeline's source stamped it
#     (the part of the spread the network and the kernel make); then the same for a second
#     page, which every unit's running pipeline takes as a later stream, not its first.
# Floor, in the same run: the same page to as many bare receiving pipelines of the same
# elements (bench/fleet_floor.py, one process each, on a group the units do not hear).
# Root, on the host (tools/fleet makes its own namespaces).
# PSS is the kernel's: pages shared between units are split among them, so a unit counts less
# here than alone (bench_memory counts one unit as the device would).
# Left out: the page with 10 ms +- 5 ms of jitter on the sender's link and the broker down
# for 30 s during a page (no vde/wirefilter link in tools/fleet yet); every unit shares this
# machine's clock, so the skew is the pipelines' own, not that of clocks kept by NTP.
set -euo pipefail
n=${1:-10}
secs=${2:-5}
repo=$(cd "$(dirname "$0")/.." && pwd -P)
fleet=$repo/tools/fleet
export FLEET_DIR=${FLEET_DIR:-/tmp/qel-fleet-bench.$$} FLEET_OUTPUT=null
uid_base=${FLEET_UID_BASE:-20000}
work=$(mktemp -d /tmp/bench-fleet.XXXXXX)
floor_pids=()
cleanup() {
    local p
    for p in "${floor_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    "$fleet" down >/dev/null 2>&1 || true
    rm -rf -- "$work"
}
trap cleanup EXIT

# CPU ticks and PSS (KiB) of the processes of each uid, or of the given pids: "key ticks pss".
figures() { # uids|pids LIST...
    python3 - "$@" <<'EOF'
import os, sys
mode, keys = sys.argv[1], sys.argv[2:]
out = {k: [0, 0] for k in keys}
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        if mode == "uids":
            with open("/proc/%s/status" % pid) as f:
                key = next(l.split()[1] for l in f if l.startswith("Uid:"))
        else:
            key = pid
        if key not in out:
            continue
        with open("/proc/%s/stat" % pid) as f:
            st = f.read().rsplit(")", 1)[1].split()
        out[key][0] += int(st[11]) + int(st[12])
        with open("/proc/%s/smaps_rollup" % pid) as f:
            out[key][1] += next(int(l.split()[1]) for l in f if l.startswith("Pss:"))
    except (OSError, StopIteration, IndexError, ValueError):
        pass
for k in keys:
    print(k, *out[k])
EOF
}

# "label: per-unit PSS median/max, CPU % median/max" from two figures files over SECONDS.
report() { # LABEL BEFORE AFTER SECONDS
    python3 - "$@" <<'EOF'
import os, statistics, sys
label, before, after, secs = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
hz = os.sysconf("SC_CLK_TCK")
a = {l.split()[0]: list(map(int, l.split()[1:])) for l in open(before)}
b = {l.split()[0]: list(map(int, l.split()[1:])) for l in open(after)}
cpu = [100.0 * (b[k][0] - a[k][0]) / hz / secs for k in b if k in a]
pss = [b[k][1] / 1024.0 for k in b]
print("%-28s PSS MiB median %6.1f max %6.1f   CPU %% median %5.1f max %5.1f" % (
    label, statistics.median(pss), max(pss), statistics.median(cpu), max(cpu)))
EOF
}

send_page() { # GROUP
    "$fleet" peer gst-launch-1.0 -q audiotestsrc freq=440 is-live=true samplesperbuffer=160 \
        num-buffers=$((secs * 50)) ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! \
        rtppcmupay ssrc="$2" ! udpsink host="$1" port=5004 multicast-iface=br0 \
        auto-multicast=true ttl-mc=4 >/dev/null 2>&1
}

echo "bench_fleet: $n units, a page of $secs s"
"$fleet" up "$n" >"$work/up.txt" || { cat "$work/up.txt"; exit 1; }
mapfile -t uids < <(seq $((uid_base + 1)) $((uid_base + n)))

figures uids "${uids[@]}" >"$work/idle0"
sleep 5
figures uids "${uids[@]}" >"$work/idle1"

pw=$(cat "$FLEET_DIR/broker/watcher.pw")
# Straight through nsenter, so that $! is mosquitto_sub itself and the kill below ends it.
nsenter --net="/proc/$(cat "$FLEET_DIR/bridge.pid")/ns/net" -- mosquitto_sub -h 192.168.10.2 \
    -u watcher -P "$pw" -q 1 -t 'building/+/event' -t 'building/watcher/ready' \
    -F '%U %p' >"$work/events" 2>/dev/null &
sub=$!
# The page starts once the watcher's own marker has come back through the broker.
for ((t = 0; t < 50; t++)); do
    "$fleet" peer mosquitto_pub -h 192.168.10.2 -u watcher -P "$pw" -q 1 \
        -t 'building/watcher/ready' -m "ready $$" 2>/dev/null || true
    grep -q " ready $$\$" "$work/events" && break
    sleep 0.2
done
ssrc=$((RANDOM * 32768 + RANDOM + 1))
figures uids "${uids[@]}" >"$work/page0"
send_page 239.0.1.1 "$ssrc"
figures uids "${uids[@]}" >"$work/page1"
# Past the units' end of the page (2 s without a packet), so that the next is a new page.
sleep 4
send_page 239.0.1.1 $((ssrc + 2))
sleep 4
kill "$sub" 2>/dev/null || true

# The floor: bare pipelines on a group of their own, beside the idle units.
for ((i = 0; i < n; i++)); do
    # Straight through nsenter, so that $! is the pipeline's own process that is measured.
    nsenter --net="/proc/$(cat "$FLEET_DIR/bridge.pid")/ns/net" -- \
        /usr/bin/python3 "$repo/bench/fleet_floor.py" 239.0.2.1 5004 br0 >"$work/floor.$i" 2>&1 &
    floor_pids+=($!)
done
for ((t = 0; t < 300; t++)); do
    ready=$(cat "$work"/floor.* 2>/dev/null | grep -c '^ready$' || true)
    ((ready >= n)) && break
    sleep 0.1
done
figures pids "${floor_pids[@]}" >"$work/floor0"
send_page 239.0.2.1 $((ssrc + 1))
figures pids "${floor_pids[@]}" >"$work/floor1"
wait "${floor_pids[@]}" 2>/dev/null || true
floor_pids=()

report "units idle (5 s)" "$work/idle0" "$work/idle1" 5
report "units during the page" "$work/page0" "$work/page1" "$secs"
report "floor during the page" "$work/floor0" "$work/floor1" "$secs"
python3 - "$work" "$ssrc" "$n" <<'EOF'
import glob, json, statistics, sys
work, ssrc, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def receipts_of(ssrc):
    out = []
    for line in open(work + "/events"):
        at, _, text = line.partition(" ")
        try:
            m = json.loads(text)
        except ValueError:
            continue
        if m.get("kind") == "receipt" and m.get("ssrc") == ssrc:
            out.append((float(at), m))
    return out
def skew(first):
    if not first:
        return "none"
    base = min(first)
    d = sorted((f - base) / 1000.0 for f in first)
    return "median %.3f ms, max %.3f ms" % (statistics.median(d), d[-1])
receipts = receipts_of(ssrc)
print("receipts: %d of %d units" % (len(receipts), n))
if receipts:
    first_packet = min(m["first_packet_us"] for _, m in receipts) / 1e6
    last = max(at for at, _ in receipts)
    print("first packet -> last receipt at the broker: %.1f ms" % ((last - first_packet) * 1000))
    print("first-sample skew, units: %s" % skew([m["first_sample_us"] for _, m in receipts]))
    print("first-packet skew, units: %s" % skew([m["first_packet_us"] for _, m in receipts]))
again = receipts_of(ssrc + 2)
print("second page: %d receipts; first-sample skew %s; first-packet skew %s" % (
    len(again), skew([m["first_sample_us"] for _, m in again]),
    skew([m["first_packet_us"] for _, m in again])))
floor = {"first_sample_us": [], "first_packet_us": []}
for path in glob.glob(work + "/floor.*"):
    for line in open(path):
        word = line.split()
        if len(word) == 2 and word[0] in floor:
            floor[word[0]].append(int(word[1]))
print("first-sample skew, floor (%d pipelines): %s" % (
    len(floor["first_sample_us"]), skew(floor["first_sample_us"])))
print("first-packet skew, floor: %s" % skew(floor["first_packet_us"]))
EOF
