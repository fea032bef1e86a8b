#!/bin/sh
# Factory reset of the settings, run by the device manager at every start before anything
# reads them. A reset is asked for by leaving the marker file (the web UI's maintenance
# page does so before a reboot); the settings screens are then replaced by the factory copy
# and the marker removed. Without the marker nothing changes.
#
# A reset that fails half-way keeps the marker, so the next start tries again.
set -u
umask 077

FACTORY=/etc/qel/init/factory_config
CONFIG=/mnt/data/config
# Root's marker, or the web console's in the settings folder it keeps.
MARKER=/mnt/data/reset_config.request
CONSOLE_MARKER=$CONFIG/reset_config.request

[ -e "$MARKER" ] || [ -e "$CONSOLE_MARKER" ] || [ -L "$CONSOLE_MARKER" ] || exit 0

say() { echo "reset_config: $*"; }

set -- "$FACTORY"/Config_*.json
if [ ! -e "$1" ]; then
    say "no factory settings in $FACTORY, nothing reset"
    exit 1
fi

mkdir -p "$CONFIG" || exit 1
# Copy beside the live files first, so that a failed copy leaves the old settings whole; in
# root's folder above them (the settings folder is the console's account's, which could
# swap a stage of root's for one of its own).
STAGE=$(mktemp -d "${CONFIG%/*}/.reset.XXXXXX") || exit 1
trap 'rm -rf -- "$STAGE"' EXIT
cp -- "$@" "$STAGE"/ || { say "copying the factory settings failed"; exit 1; }
# The settings belong to the folder's owner: the web console's account, which keeps them.
chown -h -- "$(stat -c %u:%g -- "$CONFIG")" "$STAGE"/Config_*.json ||
    { say "cannot give the factory settings to the folder's owner"; exit 1; }

rm -f -- "$CONFIG"/Config_*.json
for f in "$STAGE"/Config_*.json; do
    mv -f -- "$f" "$CONFIG"/ || { say "restoring $(basename -- "$f") failed"; exit 1; }
done
rm -f -- "$MARKER" "$CONSOLE_MARKER"
say "settings restored to the factory values"
exit 0
