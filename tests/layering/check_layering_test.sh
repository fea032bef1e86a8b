#!/usr/bin/env bash
# tools/check-layering on a scratch tree: a new daemon folder passes by rule, a cross-daemon
# include, a relative include, a lower layer reaching up and a board header in a daemon that
# does not drive the board are refused, and an exception named in CMake is let through.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
git init -q .
mkdir -p tools common settings clients/pri_if sip_control rtp_control priority_control event_control \
    platform/boardio equipment_manage testkit
cp "$src/tools/check-layering" tools/
inc() { printf '#include "%s"\n' "$2" >>"$1"; }
inc common/a.h common/b.h
inc settings/s.h common/a.h
inc clients/pri_if/p.h clients/client_msg.h
inc sip_control/sip.cpp common/a.h
inc sip_control/sip.cpp settings/s.h
inc sip_control/sip.cpp clients/pri_if/p.h
inc sip_control/sip.cpp sip_control/sip.h
inc sip_control/sip.cpp sip.h
inc priority_control/e.h event_control/event_if.h
inc equipment_manage/em.cpp platform/boardio/BoardIo.h
inc testkit/kit.h sip_control/sip.h
echo 'qel_layering_allow(priority_control event_control/event_if.h)' >event_control/CMakeLists.txt

fails=0
expect() { # want(0 clean, 1 refused) description
    local want=$1 what=$2 rc=0 out
    out=$(tools/check-layering 2>&1) || rc=$?
    if { ((want == 0)) && ((rc != 0)); } || { ((want == 1)) && ((rc == 0)); }; then
        echo "FAIL: $what (exit $rc)"
        echo "$out"
        fails=1
    fi
    LAST=$out
}

expect 0 "a new daemon folder including the lower layers and itself"

inc rtp_control/r.cpp sip_control/sip.h
expect 1 "a daemon including another daemon's header"
grep -q 'rtp_control/r.cpp:1: rtp_control/ must not include "sip_control/sip.h"' <<<"$LAST" ||
    { echo "FAIL: the refusal names file, line and header: $LAST"; fails=1; }
rm rtp_control/r.cpp

inc rtp_control/r.cpp ../sip_control/sip.h
expect 1 "a relative include"
rm rtp_control/r.cpp

inc common/c.h settings/s.h
expect 1 "common reaching up into settings"
rm common/c.h

inc sip_control/x.cpp event_control/event_if.h
expect 1 "the exception holds only for the folder it names"
rm sip_control/x.cpp

for daemon in priority_control rtp_control sip_control; do
    inc $daemon/board.cpp platform/boardio/BoardIo.h
    expect 1 "$daemon including a board header"
    grep -q "$daemon/board.cpp:1: $daemon/ must not include \"platform/boardio/BoardIo.h\"" <<<"$LAST" ||
        { echo "FAIL: the refusal names $daemon's file and header: $LAST"; fails=1; }
    rm $daemon/board.cpp
done

expect 0 "back to clean"
exit $fails
