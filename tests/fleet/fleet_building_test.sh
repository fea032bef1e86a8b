#!/usr/bin/env bash
# A small building: three whole units, each in a user namespace of its own uid, on one
# bridge with one broker; one page from the bridge gives three receipts.
#   fleet_building_test.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
fleet=$(cd "$(dirname "$0")/../.." && pwd -P)/tools/fleet
FLEET_DIR=$(mktemp -d /tmp/qel-fleet-test.XXXXXX)
export FLEET_DIR UNIT_IMAGE=$build/image
trap '"$fleet" down >/dev/null 2>&1 || rm -rf -- "$FLEET_DIR"' EXIT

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
echo "PASS"
