#!/usr/bin/env bash
# A small building: three whole units, each in a user namespace of its own uid, on one
# bridge with one broker; one page from the sender gives three receipts. Then one unit is cut
# from the broker for a page: its events wait and arrive, in order, after the heal, while the
# others' arrive meanwhile.
#   fleet_building_test.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
fleet=$(cd "$(dirname "$0")/../.." && pwd -P)/tools/fleet
FLEET_DIR=$(mktemp -d /tmp/qel-fleet-test.XXXXXX)
export FLEET_DIR UNIT_IMAGE=$build/image
events=$(mktemp /tmp/qel-fleet-events.XXXXXX)
watcher=""
trap '[[ -n $watcher ]] && kill "$watcher" 2>/dev/null; rm -f -- "$events"
      "$fleet" down >/dev/null 2>&1 || rm -rf -- "$FLEET_DIR"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

"$fleet" up 3 || fail "not every unit came up"
status=$("$fleet" status)
echo "$status"
for id in 101 102 103; do
    grep -Eq "^$id +yes +192\.168\.10\.$((id - 90)) +idle " <<<"$status" || fail "unit $id: no idle status"
done

# The page's exit status says whether every unit heard it.
page=$("$fleet" page 1 2) || { echo "$page"; fail "a unit did not hear the page"; }
echo "$page"
grep -Eq '^page ssrc [0-9]+: 3 of 3 units heard it$' <<<"$page" || fail "not three receipts"
grep -Eq '^did not hear: none$' <<<"$page" || fail "a unit missing"
# One receipt line per unit, the earliest at offset 0, each with packets.
for id in 101 102 103; do
    grep -Eq "^$id +[0-9]+\.[0-9]{3} +[1-9][0-9]* +[0-9]+ +[0-9]+$" <<<"$page" || fail "unit $id: no receipt line"
done
grep -Eq '^[0-9]+ +0\.000 ' <<<"$page" || fail "no unit at offset 0"

# The watcher's marker MARK, published and seen come back: what it received before is in
# the file above the marker's line.
pw=$(cat "$FLEET_DIR/broker/watcher.pw")
mark() {
    local i
    for ((i = 0; i < 100; i++)); do
        "$fleet" peer mosquitto_pub -h 192.168.10.2 -u watcher -P "$pw" -q 1 \
            -t building/watcher/ready -m "$1" 2>/dev/null || true
        grep -qxF "$1" "$events" && return 0
        sleep 0.2
    done
    fail "the watcher did not see its marker '$1'"
}
# UNIT's end of page SSRC has reached the watcher.
ended() { grep -q "\"unit\":\"$1\".*\"kind\":\"page_ended\".*\"ssrc\":$2," "$events"; }
wait_ended() { # SECONDS UNIT... : each unit's end of page $ssrc is in, within SECONDS
    local bound=$1 t u left
    shift
    for ((t = 0; t < bound * 5; t++)); do
        left=0
        for u in "$@"; do ended "$u" "$ssrc" || left=1; done
        ((left)) || return 0
        sleep 0.2
    done
    return 1
}
# Straight through nsenter, so that $watcher is mosquitto_sub itself.
nsenter --net="/proc/$(cat "$FLEET_DIR/bridge.pid")/ns/net" -- mosquitto_sub -h 192.168.10.2 \
    -u watcher -P "$pw" -q 1 -t 'building/+/event' -t building/watcher/ready >"$events" 2>/dev/null &
watcher=$!
mark "subscribed $$"

"$fleet" fault 103 cut broker
[[ $("$fleet" faults) == "103: cut from the broker" ]] || fail "the cut is not listed"
ssrc=$((RANDOM * 32768 + RANDOM + 1))
"$fleet" sender gst-launch-1.0 -q audiotestsrc is-live=true samplesperbuffer=160 num-buffers=100 ! \
    audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay ssrc="$ssrc" ! \
    udpsink host=239.0.1.1 port=5004 multicast-iface=eth0 auto-multicast=true >/dev/null 2>&1
wait_ended 60 101 102 || fail "101 and 102: no end of the page while 103 was cut"
ended 103 "$ssrc" && fail "103's end of the page passed the cut"
"$fleet" heal 103
[[ -z $("$fleet" faults) ]] || fail "a fault is left after the heal"
mark "healed $$"
wait_ended 120 103 || fail "103's events did not arrive after the heal"
mark "done $$"

# Per unit, the page's start, receipt and end; seq without a gap and rising (a repeat that
# QoS 1 allows is the same seq again); 101's and 102's before the heal, 103's after it.
python3 - "$events" "$ssrc" "healed $$" <<'EOF' || fail "the page's events"
import json, sys
path, ssrc, healed = sys.argv[1], int(sys.argv[2]), sys.argv[3]
after, seen, bad = False, {}, []
for line in open(path):
    if line.strip() == healed:
        after = True
    try:
        m = json.loads(line)
    except ValueError:
        continue
    u = seen.setdefault(m["unit"], {"seqs": [], "page": [], "after": set()})
    if m["seq"] in u["seqs"]:
        continue
    if u["seqs"] and m["seq"] != u["seqs"][-1] + 1:
        bad.append("%s: seq %d after %d" % (m["unit"], m["seq"], u["seqs"][-1]))
    u["seqs"].append(m["seq"])
    # Subscribed after the first page: every start here is this page's.
    if m["kind"] == "page_started" or m.get("ssrc", m.get("stream", {}).get("ssrc")) == ssrc:
        u["page"].append(m["kind"])
        if after:
            u["after"].add(m["kind"])
for unit in ("101", "102", "103"):
    u = seen.get(unit)
    if u is None:
        bad.append("%s: no events" % unit)
        continue
    page = u["page"]
    print(unit, "seq", u["seqs"][0], "-", u["seqs"][-1], "page", " ".join(page),
          "after the heal:", " ".join(sorted(u["after"])) or "none")
    if page != ["page_started", "receipt", "page_ended"]:
        bad.append("%s: page events %s" % (unit, page))
    want = {"page_started", "receipt", "page_ended"} if unit == "103" else set()
    if u["after"] != want:
        bad.append("%s: after the heal %s" % (unit, sorted(u["after"])))
for b in bad:
    print("FAIL:", b)
sys.exit(1 if bad else 0)
EOF
echo "PASS"
