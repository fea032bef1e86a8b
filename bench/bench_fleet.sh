#!/usr/bin/env bash
# bench_fleet.sh [UNITS] [SECONDS]: a building of UNITS whole units (default 10) made by
# tools/fleet, each playing to a clocked sink, and one page of SECONDS (default 5) to all:
#   - memory (PSS) and CPU per unit, idle and during the page;
#   - first packet -> the last unit's receipt at the broker;
#   - first-sample skew across units (median, maximum), from the sinks' render instants, and
#     beside it the skew of the first packet's arrival as each pipeline's source stamped it
#     (the part of the spread the network and the kernel make); then the same for a second
#     page, which every unit's running pipeline takes as a later stream, not its first;
#   - the same with 10 ms +- 5 ms of jitter on the sender's link (tools/fleet fault sender);
#   - the broker down for 30 s during a page: each unit's events by seq, all there, each
#     once (a repeat QoS 1 allows is counted apart), in order.
# Floor, in the same run: the same pages to as many bare receiving pipelines of the same
# elements (bench/fleet_floor.py, one process each, on a group the units do not hear).
# Root, on the host (tools/fleet makes its own namespaces).
# PSS is the kernel's: pages shared between units are split among them, so a unit counts less
# here than alone (bench_memory counts one unit as the device would).
# Every unit shares this machine's clock, so the skew is the pipelines' own, not that of
# clocks kept by NTP.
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

send_page() { # GROUP SSRC, from the sender's namespace
    "$fleet" sender gst-launch-1.0 -q audiotestsrc freq=440 is-live=true samplesperbuffer=160 \
        num-buffers=$((secs * 50)) ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! \
        rtppcmupay ssrc="$2" ! udpsink host="$1" port=5004 multicast-iface=eth0 \
        auto-multicast=true ttl-mc=4 >/dev/null 2>&1
}

# The floor: bare pipelines on a group of their own, beside the idle units.
floor_page() { # TAG SSRC: floor.TAG.* hold their render instants, floorTAG0/1 their figures
    local i t ready
    for ((i = 0; i < n; i++)); do
        # Straight through nsenter, so that $! is the pipeline's own process that is measured.
        nsenter --net="/proc/$(cat "$FLEET_DIR/bridge.pid")/ns/net" -- \
            /usr/bin/python3 "$repo/bench/fleet_floor.py" 239.0.2.1 5004 br0 >"$work/floor.$1.$i" 2>&1 &
        floor_pids+=($!)
    done
    for ((t = 0; t < 300; t++)); do
        ready=$(cat "$work"/floor."$1".* 2>/dev/null | grep -c '^ready$' || true)
        ((ready >= n)) && break
        sleep 0.1
    done
    figures pids "${floor_pids[@]}" >"$work/floor${1}0"
    send_page 239.0.2.1 "$2"
    figures pids "${floor_pids[@]}" >"$work/floor${1}1"
    wait "${floor_pids[@]}" 2>/dev/null || true
    floor_pids=()
}

# Waits (up to SECONDS) until every unit's end of page SSRC has reached the watcher.
wait_ends() { # SSRC SECONDS
    local t ended
    for ((t = 0; t < $2 * 5; t++)); do
        ended=$(grep -c "\"kind\":\"page_ended\".*\"ssrc\":$1," "$work/events" || true)
        ((ended >= n)) && return 0
        sleep 0.2
    done
    return 1
}

echo "bench_fleet: $n units, a page of $secs s"
"$fleet" up "$n" >"$work/up.txt" || { cat "$work/up.txt"; exit 1; }
mapfile -t uids < <(seq $((uid_base + 1)) $((uid_base + n)))

figures uids "${uids[@]}" >"$work/idle0"
sleep 5
figures uids "${uids[@]}" >"$work/idle1"

pw=$(cat "$FLEET_DIR/broker/watcher.pw")
# Straight through nsenter, so that $! is mosquitto_sub itself and the kill below ends it.
# A persistent session: across the broker's stop what was sent meanwhile waits for it.
nsenter --net="/proc/$(cat "$FLEET_DIR/bridge.pid")/ns/net" -- mosquitto_sub -h 192.168.10.2 \
    -u watcher -P "$pw" -q 1 -c -i "bench-watcher-$$" -t 'building/+/event' \
    -t 'building/watcher/ready' -F '%U %p' >"$work/events" 2>/dev/null &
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
wait_ends "$ssrc" 30 || echo "bench_fleet: not every unit ended the page" >&2
floor_page plain $((ssrc + 1))
send_page 239.0.1.1 $((ssrc + 5))
wait_ends $((ssrc + 5)) 30 || echo "bench_fleet: not every unit ended the second page" >&2

# The same pages through 10 ms +- 5 ms on the sender's link (both ways).
"$fleet" fault sender delay 10 5 >/dev/null
send_page 239.0.1.1 $((ssrc + 2))
wait_ends $((ssrc + 2)) 30 || echo "bench_fleet: not every unit ended the jittered page" >&2
floor_page jitter $((ssrc + 3))
"$fleet" heal sender >/dev/null

# The broker down for 30 s from the start of a page; its events wait in the outboxes.
send_page 239.0.1.1 $((ssrc + 4)) &
pager=$!
"$fleet" broker stop >/dev/null
sleep 30
"$fleet" broker start >/dev/null
restarted=$(date +%s.%N)
wait "$pager" || true
# Reconnects back off up to 60 s.
wait_ends $((ssrc + 4)) 180 || echo "bench_fleet: not every unit's end reached the broker" >&2
sleep 2
kill "$sub" 2>/dev/null || true

report "units idle (5 s)" "$work/idle0" "$work/idle1" 5
report "units during the page" "$work/page0" "$work/page1" "$secs"
report "floor during the page" "$work/floorplain0" "$work/floorplain1" "$secs"
python3 - "$work" "$ssrc" "$n" "$restarted" <<'EOF'
import glob, json, statistics, sys
work, ssrc, n, restarted = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
events = []
for line in open(work + "/events"):
    at, _, text = line.partition(" ")
    try:
        events.append((float(at), json.loads(text)))
    except ValueError:
        continue
def skew(first):
    if not first:
        return "none"
    base = min(first)
    d = sorted((f - base) / 1000.0 for f in first)
    return "median %.3f ms, max %.3f ms" % (statistics.median(d), d[-1])
def page(label, ssrc, floor_tag):
    receipts = [(at, m) for at, m in events if m.get("kind") == "receipt" and m.get("ssrc") == ssrc]
    print("%s: receipts %d of %d units" % (label, len(receipts), n))
    if receipts:
        first_packet = min(m["first_packet_us"] for _, m in receipts) / 1e6
        last = max(at for at, _ in receipts)
        print("  first packet -> last receipt at the broker: %.1f ms" % ((last - first_packet) * 1000))
        print("  first-sample skew, units: %s" % skew([m["first_sample_us"] for _, m in receipts]))
        print("  first-packet skew, units: %s" % skew([m["first_packet_us"] for _, m in receipts]))
    if floor_tag is None:
        return
    floor = {"first_sample_us": [], "first_packet_us": []}
    for path in glob.glob("%s/floor.%s.*" % (work, floor_tag)):
        for line in open(path):
            word = line.split()
            if len(word) == 2 and word[0] in floor:
                floor[word[0]].append(int(word[1]))
    print("  first-sample skew, floor (%d pipelines): %s" % (
        len(floor["first_sample_us"]), skew(floor["first_sample_us"])))
    print("  first-packet skew, floor: %s" % skew(floor["first_packet_us"]))
page("page", ssrc, "plain")
page("second page (a later stream of the running pipelines)", ssrc + 5, None)
page("page, 10 ms +- 5 ms jitter on the sender's link", ssrc + 2, "jitter")

# Every unit's events since the watcher subscribed: seq from its first without a gap, each
# once, in order; the down page's start, receipt and end among them.
units, last_end = {}, 0.0
for at, m in events:
    u = units.setdefault(m["unit"], {"seqs": [], "repeats": 0, "disorder": 0, "kinds": set()})
    if m["seq"] in u["seqs"]:
        u["repeats"] += 1
        continue
    if u["seqs"] and m["seq"] < u["seqs"][-1]:
        u["disorder"] += 1
    u["seqs"].append(m["seq"])
    s = m.get("ssrc", m.get("stream", {}).get("ssrc"))
    if s == ssrc + 4:
        u["kinds"].add(m["kind"])
        if m["kind"] == "page_ended":
            last_end = max(last_end, at)
    if m["kind"] == "dropped":
        u["kinds"].add("dropped")
whole = missing = repeats = disorder = total = 0
for name in (str(100 + i) for i in range(1, n + 1)):
    u = units.get(name)
    if not u:
        missing += 1
        continue
    seqs = sorted(u["seqs"])
    gaps = (seqs[-1] - seqs[0] + 1) - len(seqs)
    total += len(seqs)
    missing += gaps
    repeats += u["repeats"]
    disorder += u["disorder"]
    if not gaps and not u["disorder"] and {"receipt", "page_ended"} <= u["kinds"] \
            and "dropped" not in u["kinds"]:
        whole += 1
print("broker down 30 s during a page: %d of %d units with every event, once, in order" % (whole, n))
print("  events %d, missing %d, out of order %d, repeats (QoS 1, same seq) %d" % (
    total, missing, disorder, repeats))
if last_end:
    print("  broker restart -> last unit's end of that page at the broker: %.1f s" % (
        last_end - restarted))
EOF
