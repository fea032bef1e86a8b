#!/usr/bin/env bash
# Checks tools/unit against a small fake image: the device's view inside, its
# isolation from the host and from a second sandbox, eth1 and its peer, the
# exec/peer/list subcommands, and that nothing survives a killed sandbox.
# Needs root. Prints "N passed, N failed" last; exits non-zero on any failure.
# The rows are shell text run inside the sandbox (single quotes keep it unexpanded, $APP
# is spliced in on purpose) and the helpers are called through traps and rows.
# shellcheck disable=SC2016,SC2206,SC2317
set -u
HERE=$(cd -- "$(dirname -- "$0")" && pwd -P)
REPO=$(cd -- "$HERE/../.." && pwd -P)
UNIT=$REPO/tools/unit
PROBE=$HERE/probe.py
PY=/usr/bin/python3
APP=/home/root/QEL_R8KM/Application

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok   - $1"; }
bad() {
    failed=$((failed + 1)); echo "FAIL - $1"
    [[ -n ${2:-} ]] && printf '%s\n' "$2" | head -n 20 | sed 's/^/       /'
    return 0
}
# check DESC CMD...: passes when CMD exits 0.
check() {
    local desc=$1 out; shift
    if out=$("$@" 2>&1); then ok "$desc"; else bad "$desc" "$out"; fi
}
# same DESC EXPECTED ACTUAL
same() { if [[ $2 == "$3" ]]; then ok "$1"; else bad "$1" "expected: $2"$'\n'"got:      $3"; fi; }
finish() { echo "$passed passed, $failed failed"; ((failed == 0)); exit; }

if [[ $EUID -ne 0 ]]; then bad "the sandbox needs root"; finish; fi

WORK=$(mktemp -d /tmp/unit-test.XXXXXX)
SHM_MARK=$(mktemp /dev/shm/unit-test.XXXXXX)
HOME_WORK=""
BG=()
INFOS=()   # copies of registry entries, kept for cleanup
IPC_NAME=/unit_iso_$$
# Ends a sandbox that the tool failed to end, by its init's host pid (checked
# against its start time), so a faulty tool cannot leave processes behind.
end_sandbox_init() {
    local key val pid="" start="" s
    while IFS='=' read -r key val; do
        case $key in init) pid=$val ;; init_start) start=$val ;; esac
    done <"$1"
    [[ -n $pid ]] || return 0
    s=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
    s=${s##*) }; read -r -a s <<<"$s"
    [[ ${s[19]} == "$start" ]] && kill -KILL "$pid"
}
cleanup() {
    local p
    for p in "${BG[@]}"; do kill -KILL "$p" 2>/dev/null; done
    for p in "${INFOS[@]}" "$WORK"/run/*/info "$WORK"/repo/build/unit-run/*/info \
        ${HOME_WORK:+"$HOME_WORK"/repo/build/unit-run/*/info}; do
        [[ -f $p ]] && end_sandbox_init "$p"
    done
    wait 2>/dev/null
    # A faulty tool may have made the test queue in the host's namespace.
    "$PY" "$PROBE" mq-exists "$IPC_NAME" && "$PY" "$PROBE" mq-unlink "$IPC_NAME"
    rm -rf -- "$WORK" "$SHM_MARK" "/dev/shm/sem.${IPC_NAME#/}"
    [[ -n $HOME_WORK ]] && rm -rf -- "$HOME_WORK"
}
trap cleanup EXIT

# make_image DIR MARKER: a minimal staged device image.
make_image() {
    mkdir -p "$1$APP" "$1/home/root/QEL_R8KM/Webserver" "$1/mnt/data/config" "$1/etc/qel"
    echo "$2" >"$1$APP/marker"
    echo '{"k": 1}' >"$1/mnt/data/config/settings.json"
    echo HW_MODEL_AF >"$1/etc/qel/model"
}
make_image "$WORK/image" app-image
touch "$WORK/host-only"
export UNIT_IMAGE=$WORK/image UNIT_RUN_DIR=$WORK/run
# Passed through (GTEST_*) or dropped (the rest) on the way in.
export GTEST_FILTER='Unit.*'

# Every run gets the helper paths, so snippets can use them. Runs in the
# background call "$UNIT" directly, so that $! is the 'unit run' itself.
ENVS=(--env "PROBE=$PROBE" --env "WORK=$WORK" --env "SHM_MARK=$SHM_MARK" --env "REPO=$REPO" --env "IPC_NAME=$IPC_NAME")
urun() { "$UNIT" run "${ENVS[@]}" "$@"; }

# wait_until SECONDS CMD...: polls CMD every 0.1 s.
wait_until() {
    local n=$(($1 * 10)); shift
    while ((n-- > 0)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

added_lines() { comm -13 <(sort <<<"$1") <(sort <<<"$2"); }
host_links() { ip -o link show | awk -F': ' '{print $2}'; }
host_mounts() { awk '{print $4, $5, $9, $10}' /proc/self/mountinfo; }

LINKS0=$(host_links)
MOUNTS0=$(host_mounts)

# ---------------------------------------------------------------- inside one sandbox
# Rows: description, run options, snippet that must exit 0 inside.
ROWS=(
    "image trees are copied in" ""
    '[ "$(cat '$APP'/marker)" = app-image ] && [ -d /home/root/QEL_R8KM/Webserver ] && grep -q "\"k\"" /mnt/data/config/settings.json'

    "image /etc lies over the host /etc" ""
    '[ "$(cat /etc/qel/model)" = HW_MODEL_AF ] && grep -q "^root:" /etc/passwd'

    "default working directory is the application dir" ""
    '[ "$(pwd -P)" = '$APP' ]'

    "--cwd sets the working directory" "--cwd /mnt/data/config"
    '[ "$(pwd -P)" = /mnt/data/config ]'

    "/tmp is a fresh tmpfs holding only kept paths" ""
    '[ "$(stat -c %a /tmp)" = 1777 ] && [ ! -e "$WORK/host-only" ] && [ -f "$WORK/image'$APP'/marker" ] && for e in /tmp/* /tmp/.[!.]*; do [ -e "$e" ] || continue; case "$WORK/ $REPO/" in "$e"/*|*" $e"/*) ;; *) echo "unexpected $e"; exit 1 ;; esac; done'

    "/run is a fresh tmpfs (with the syslog receiver's folder)" ""
    '[ -z "$(ls -A /run | grep -vx -e lock -e mount -e unit-syslog -e syslogd.pid)" ] && [ "$(stat -c %a /run/lock)" = 1777 ] && mountpoint -q /run'

    "/dev has the usual nodes" ""
    'for n in null zero full random urandom tty ptmx; do [ -c /dev/$n ] || exit 1; done; echo x >/dev/null && [ "$(head -c 2 /dev/zero | od -An -tx1 | tr -d " ")" = 0000 ] && [ "$(readlink /dev/fd)" = /proc/self/fd ] && [ -d /dev/pts ]'

    "/dev/shm and /dev/mqueue are private and empty" ""
    '[ "$(awk "\$2==\"/dev/shm\"{print \$3}" /proc/mounts)" = tmpfs ] && [ "$(awk "\$2==\"/dev/mqueue\"{print \$3}" /proc/mounts)" = mqueue ] && [ ! -e "$SHM_MARK" ] && [ -z "$(ls -A /dev/shm)" ] && [ -z "$(ls -A /dev/mqueue)" ]'

    "queues of 30 messages of 1216 bytes can be created" ""
    '[ "$(cat /proc/sys/fs/mqueue/msg_max)" = 64 ] && [ "$(cat /proc/sys/fs/mqueue/msgsize_max)" -ge 8192 ] && python3 "$PROBE" mq-create /unit_big 30 1216 && [ -e /dev/mqueue/unit_big ]'

    "the command starts with no signal blocked or ignored" ""
    '[ "$(grep -E "^Sig(Blk|Ign)" /proc/self/status | cut -f2 | sort -u)" = 0000000000000000 ]'

    "own PID namespace" ""
    'tr "\0" " " </proc/1/cmdline | grep -q " __init " && [ "$(ls -d /proc/[0-9]* | wc -l)" -le 8 ]'

    "environment is the device's" "--env QEL_CONFIG_DIR=/mnt/data/config"
    '[ "$PATH" = '$APP':/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin ] && [ "$(command -v python3)" = /usr/bin/python3 ] && [ "$PYTHONPATH" = /home/root/QEL_R8KM/Webserver ] && [ -z "${PYTHONHOME+x}" ] && [ "$HOME" = /home/root ] && [ "$GTEST_FILTER" = "Unit.*" ] && [ -z "${UNIT_TEST_SECRET+x}" ] && [ "$QEL_CONFIG_DIR" = /mnt/data/config ] && [ "$UNIT_NAME" = "$(cat /proc/sys/kernel/hostname)" ]'

    "eth1 is set up as on the device" ""
    '[ "$(cat /sys/class/net/eth1/address)" = 02:00:00:00:00:32 ] && ip -4 -o addr show dev eth1 | grep -q "inet 192.168.10.50/24" && ip link show eth1 | grep -q "MULTICAST.*UP" && ip route show 224.0.0.0/4 | grep -q "dev eth1" && [ "$(ls /sys/class/net | tr "\n" " ")" = "eth1 lo " ]'

    "--mac sets eth1's address" "--mac 02:aa:bb:cc:dd:ee"
    '[ "$(cat /sys/class/net/eth1/address)" = 02:aa:bb:cc:dd:ee ]'

    "the peer namespace holds the other end" ""
    'nsenter --net="$UNIT_PEER_NETNS" ip -4 -o addr show dev eth1-peer | grep -q "inet 192.168.10.1/24"'

    "UDP sent from the peer arrives on eth1" ""
    'python3 "$PROBE" recv-udp 40001 5 >/tmp/got & r=$!; nsenter --net="$UNIT_PEER_NETNS" python3 "$PROBE" send-udp 192.168.10.50 40001 hello 50 0.1 & s=$!; wait $r; rc=$?; kill $s; [ $rc = 0 ] && [ "$(cat /tmp/got)" = "192.168.10.1 hello" ]'

    "multicast from the peer is seen by a capture on eth1" ""
    'python3 "$PROBE" sniff eth1 5004 5 >/tmp/got & r=$!; nsenter --net="$UNIT_PEER_NETNS" python3 "$PROBE" send-udp 239.1.2.3 5004 rtp 50 0.1 & s=$!; wait $r; rc=$?; kill $s; [ $rc = 0 ] && [ "$(cat /tmp/got)" = "239.1.2.3 5004 rtp" ]'

    "global sysctls and /sys are read-only" ""
    'v=$(cat /proc/sys/kernel/sysrq); ! (echo "$v" >/proc/sys/kernel/sysrq) 2>/dev/null && ! touch /sys/x 2>/dev/null && cat /proc/sys/net/ipv4/ip_forward >/dev/null'
)
for ((i = 0; i < ${#ROWS[@]}; i += 3)); do
    # shellcheck disable=SC2086
    check "${ROWS[i]}" env PYTHONHOME=/nonexistent UNIT_TEST_SECRET=leak \
        "$UNIT" run "${ENVS[@]}" ${ROWS[i + 1]} -- sh -c "${ROWS[i + 2]}"
done

# ---------------------------------------------------------------- writes stay inside
touch "$WORK/stamp"; sleep 0.01
urun -- sh -c 'echo changed >marker && echo more >>/mnt/data/config/settings.json && touch /mnt/data/config/new /etc/unit-test-written && echo other >/etc/qel/model && echo 1 >"/var/run/unit-test-${IPC_NAME#/}.pid"' \
    || bad "writes inside succeed"
same "image files are unchanged by writes inside" "app-image|{\"k\": 1}|HW_MODEL_AF|no-new" \
    "$(cat "$WORK/image$APP/marker")|$(cat "$WORK/image/mnt/data/config/settings.json")|$(cat "$WORK/image/etc/qel/model")|$([[ -e $WORK/image/mnt/data/config/new ]] && echo new || echo no-new)"
check "host /etc and /run are unchanged by writes inside" \
    sh -c "[ ! -e /etc/unit-test-written ] && [ ! -e '/run/unit-test-${IPC_NAME#/}.pid' ]"
# Setting up mounts must not leave a trace either (mount(8) keeps state in /run).
same "nothing on the host's /etc or /run is newer than the run" "" \
    "$(find /etc /run -xdev -newer "$WORK/stamp" 2>/dev/null)"
same "the next sandbox starts from the image again" app-image "$(urun -- cat marker)"

# ---------------------------------------------------------------- exit status and stdio
STATUS=(0 'exit 0'  3 'exit 3'  42 'exit 42'  137 'kill -KILL $$'  143 'kill -TERM $$'  127 'exec /nonexistent-cmd')
for ((i = 0; i < ${#STATUS[@]}; i += 2)); do
    urun -- sh -c "${STATUS[i + 1]}" 2>/dev/null
    same "exit status of '${STATUS[i + 1]}'" "${STATUS[i]}" "$?"
done
same "stdin and stdout pass through" "abc" "$(printf 'abc\n' | urun -- cat)"
same "stderr passes through apart from stdout" "err" "$(urun -- sh -c 'echo out; echo err >&2' 2>&1 >/dev/null)"
"$UNIT" run --image "$WORK/nonexistent" -- true 2>/dev/null
same "a missing image is a setup failure" 125 "$?"
same "setup failures leave no registry entry" "" "$(ls "$WORK/run" 2>/dev/null)"

# ---------------------------------------------------------------- IPC isolation between sandboxes
"$UNIT" run "${ENVS[@]}" --name ipc-a -- sh -c 'python3 "$PROBE" mq-create $IPC_NAME 20 248 && python3 "$PROBE" sem-create $IPC_NAME && touch /tmp/ready && exec sleep 60' &
A=$!; BG+=("$A")
if wait_until 10 "$UNIT" exec ipc-a -- test -e /tmp/ready; then
    check "exec sees the queue and semaphore made in its sandbox" \
        "$UNIT" exec ipc-a -- sh -c 'python3 "$PROBE" mq-exists $IPC_NAME && python3 "$PROBE" sem-exists $IPC_NAME'
    check "a sandbox running alongside sees neither" \
        urun -- sh -c 'python3 "$PROBE" mq-exists $IPC_NAME; [ $? = 10 ] || exit 1; python3 "$PROBE" sem-exists $IPC_NAME; [ $? = 10 ]'
    "$PY" "$PROBE" mq-exists $IPC_NAME
    same "the host does not see the queue" 10 "$?"
    check "the host does not see the semaphore" test ! -e "/dev/shm/sem.${IPC_NAME#/}"
else
    bad "sandbox ipc-a became ready"
fi
kill -TERM "$A"; wait "$A"
same "SIGTERM to 'unit run' ends it with 143" 143 "$?"

# ---------------------------------------------------------------- exec, list, wait, peer
"$UNIT" run "${ENVS[@]}" --name ex -- sh -c 'echo from-main >/tmp/shared; exec sleep 60' &
E=$!; BG+=("$E")
check "wait returns once the sandbox is ready" "$UNIT" wait ex 10
check "list shows the running sandbox" sh -c "'$UNIT' list | grep -q '^ex	$E	$WORK/image\$'"
same "exec shares the sandbox's /tmp" from-main "$("$UNIT" exec ex -- cat /tmp/shared)"
same "exec gets the sandbox's cwd, env and limits" "$APP ex 64 Unit.*" \
    "$("$UNIT" exec ex -- sh -c 'echo "$(pwd) $UNIT_NAME $(cat /proc/sys/fs/mqueue/msg_max) $GTEST_FILTER"')"
same "exec --env and --cwd" "1 /tmp" "$("$UNIT" exec --env X=1 --cwd /tmp ex -- sh -c 'echo "$X $(pwd)"')"
"$UNIT" exec ex -- sh -c 'exit 7'
same "exec passes the exit status" 7 "$?"
"$UNIT" exec no-such -- true 2>/dev/null
same "exec into an unknown sandbox fails" 125 "$?"
urun --name ex -- true 2>/dev/null
same "a second sandbox with a running name is refused" 125 "$?"
check "the refused run left the first one running" "$UNIT" exec ex -- true
check "peer runs in the peer namespace" \
    sh -c "'$UNIT' peer ex -- ip -4 -o addr show dev eth1-peer | grep -q 'inet 192.168.10.1/24'"
kill -TERM "$E"; wait "$E" 2>/dev/null

"$UNIT" run "${ENVS[@]}" --name pr -- python3 "$PROBE" recv-udp 40002 10 >"$WORK/pr.out" &
P=$!; BG+=("$P")
"$UNIT" wait pr 10
for ((i = 0; i < 50; i++)); do
    kill -0 "$P" 2>/dev/null || break
    "$UNIT" peer pr -- "$PY" "$PROBE" send-udp 192.168.10.50 40002 via-peer 1 0 2>/dev/null
    sleep 0.1
done
wait "$P"
same "'unit peer' sends into the unit" "192.168.10.1 via-peer" "$(cat "$WORK/pr.out")"

# ---------------------------------------------------------------- a killed sandbox leaves nothing
# pids of host processes with an argument containing $1; plain bash, so no
# helper process of ours carries the marker itself.
marker_pids() {
    local f a
    for f in /proc/[0-9]*/cmdline; do
        mapfile -d '' a <"$f" 2>/dev/null || continue
        [[ " ${a[*]} " == *"$1"* ]] && { f=${f#/proc/}; echo "${f%/cmdline}"; }
    done
}
# The exec'd command itself, not the 'unit exec' that carries the same argument.
sleeping_inside() {
    local f a
    for f in /proc/[0-9]*/cmdline; do
        mapfile -d '' a <"$f" 2>/dev/null || continue
        [[ ${a[*]} == "sleep $1" ]] && return 0
    done
    return 1
}
gone() { [[ -z $(marker_pids "$1") ]] && ! kill -0 "$2" 2>/dev/null && ! kill -0 "$3" 2>/dev/null; }
for sig in KILL TERM; do
    mark=77$RANDOM
    "$UNIT" run "${ENVS[@]}" --name "k-$sig" -- sh -c "sleep ${mark}1 & exec sleep ${mark}2" &
    K=$!; BG+=("$K")
    if ! "$UNIT" wait "k-$sig" 10; then bad "sandbox k-$sig became ready"; continue; fi
    declare -A INFO=()
    while IFS='=' read -r key val; do INFO[$key]=$val; done <"$WORK/run/k-$sig/info"
    cp "$WORK/run/k-$sig/info" "$WORK/k-$sig.info"; INFOS+=("$WORK/k-$sig.info")
    "$UNIT" exec "k-$sig" -- sleep "${mark}3" &
    X=$!; BG+=("$X")
    disown "$X"   # it dies by SIGKILL with the sandbox: no job report
    wait_until 5 sleeping_inside "${mark}3" || bad "SIG$sig: exec'd command started"
    kill "-$sig" "$K"; wait "$K" 2>/dev/null
    # A dying init stays a zombie for a moment: allow it a few seconds.
    wait_until 5 gone "$mark" "${INFO[init]}" "${INFO[peer]}"
    same "SIG$sig: no process of the sandbox remains" "" "$(marker_pids "$mark")"
    check "SIG$sig: its init and peer holder are gone" \
        sh -c "! kill -0 ${INFO[init]} 2>/dev/null && ! kill -0 ${INFO[peer]} 2>/dev/null"
    end_sandbox_init "$WORK/k-$sig.info"
    check "SIG$sig: list forgets it" sh -c "! '$UNIT' list | grep -q '^k-$sig	'"
    check "SIG$sig: its registry entry is gone" test ! -e "$WORK/run/k-$sig"
done
same "no network device was added on the host" "" "$(added_lines "$LINKS0" "$(host_links)")"
same "no mount was added on the host" "" "$(added_lines "$MOUNTS0" "$(host_mounts)")"

# ---------------------------------------------------------------- repo below a masked tree
ROOTS=("$WORK")
if [[ -d /home && -w /home ]]; then HOME_WORK=$(mktemp -d /home/unit-test.XXXXXX) && ROOTS+=("$HOME_WORK"); fi
for root in "${ROOTS[@]}"; do
    fake=$root/repo
    mkdir -p "$fake/tools" "$fake/build"
    cp "$UNIT" "$fake/tools/unit"
    make_image "$fake/build/image" repo-image
    # Default image and registry come from the repo, as on a CI clone.
    fu() { env -u UNIT_IMAGE -u UNIT_RUN_DIR "$fake/tools/unit" "$@"; }
    env -u UNIT_IMAGE -u UNIT_RUN_DIR "$fake/tools/unit" run --name rp -- sleep 60 &
    R=$!; BG+=("$R")
    at="repo under ${root%%/unit-test*}"
    if fu wait rp 10; then
        same "$at: default image is the repo's" repo-image "$(fu exec rp -- cat marker)"
        fu exec rp -- sh -c "test -x '$fake/tools/unit' && touch '$fake/build/written-inside'"
        check "$at: the real repo is bound back inside" test -e "$fake/build/written-inside"
        check "$at: the masked tree is otherwise fresh" \
            fu exec rp -- sh -c "[ ! -e '$WORK/host-only' ] && [ ! -e '$WORK/image' ] && [ -d /home/root ]"
    else
        bad "$at: sandbox became ready"
    fi
    kill -TERM "$R"; wait "$R" 2>/dev/null
    check "$at: registry lives in its build dir and is emptied" \
        sh -c "[ -d '$fake/build/unit-run' ] && [ -z \"\$(ls '$fake/build/unit-run')\" ]"
done

same "registry is empty at the end" "" "$(ls "$WORK/run")"
finish
