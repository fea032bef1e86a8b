#!/usr/bin/env bash
# tools/setup.sh while another apt holds its lock: it waits and then installs, and gives up
# with a reason once its bound has passed. apt-get and dpkg-query are stand-ins on PATH that
# report a missing package and a held lock for a while; nothing is installed.
set -u
REPO=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
WORK=$(mktemp -d)
trap 'rm -rf -- "$WORK"' EXIT
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok   - $1"; }
bad() { failed=$((failed + 1)); echo "FAIL - $1"; printf '%s\n' "${2:-}" | sed 's/^/       /'; }

mkdir "$WORK/bin"
cat >"$WORK/bin/dpkg-query" <<'X'
#!/bin/sh
# Every package but one is installed.
for last; do :; done
[ "$last" = iputils-ping ] && { echo "unknown ok not-installed"; exit 0; }
echo "install ok installed"
X
# Holds "the lock" for the first $LOCKED calls, then succeeds and logs what it was asked.
cat >"$WORK/bin/apt-get" <<'X'
#!/bin/sh
n=$(cat "$WORK/calls" 2>/dev/null || echo 0)
echo $((n + 1)) >"$WORK/calls"
if [ "$n" -lt "$LOCKED" ]; then
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
    exit 100
fi
echo "$*" >>"$WORK/asked"
X
chmod +x "$WORK/bin/"*

run() { env PATH="$WORK/bin:$PATH" WORK="$WORK" SETUP_APT_LOCK_POLL=0.1 "$@" "$REPO/tools/setup.sh" 2>&1; }

out=$(run LOCKED=3 SETUP_APT_LOCK_WAIT=20); rc=$?
if ((rc == 0)) && grep -q 'holds the lock; waiting' <<<"$out" &&
    grep -q 'install -y -q --no-install-recommends --no-remove iputils-ping' "$WORK/asked" 2>/dev/null; then
    ok "waits while the lock is held, then installs the missing package"
else
    bad "waits while the lock is held, then installs the missing package" "rc=$rc $out"
fi

rm -f "$WORK/calls" "$WORK/asked"
start=$SECONDS
out=$(run LOCKED=1000 SETUP_APT_LOCK_WAIT=1); rc=$?
if ((rc != 0)) && grep -q 'gave up after 1 s' <<<"$out" && ((SECONDS - start < 10)); then
    ok "gives up with the reason once the bound has passed"
else
    bad "gives up with the reason once the bound has passed" "rc=$rc $out"
fi

rm -f "$WORK/calls" "$WORK/asked"
cat >"$WORK/bin/apt-get" <<'X'
#!/bin/sh
echo "E: Unable to locate package iputils-ping" >&2
exit 100
X
out=$(run LOCKED=0 SETUP_APT_LOCK_WAIT=20); rc=$?
if ((rc != 0)) && ! grep -q waiting <<<"$out"; then
    ok "any other apt failure ends the set-up at once"
else
    bad "any other apt failure ends the set-up at once" "rc=$rc $out"
fi

echo "$passed passed, $failed failed"
((failed == 0))
