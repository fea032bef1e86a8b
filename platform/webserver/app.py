"""The unit's web console.

The device manager starts it once the daemons are awake (or when their start failed, so that
the unit can still be reached). It serves the console on port 80 of every address of the unit
and stays running until it is stopped; when the port cannot be had it stays running without
serving. Settings are read and written through the settings modules beside this file.

Environment (all optional): QEL_WEB_PORT (80), QEL_CONFIG_DIR (the settings folder, which
also holds the console's password hashes), QEL_WEB_WORK_DIR (the bridges' working folder),
QEL_EVENT_LOG (the daemons' log file shown on the operation page), QEL_WEB_LOCKOUT_SECONDS
and QEL_WEB_LOCKOUT_LIMIT (the wait after repeated wrong passwords).
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from console import server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def _int_env(name, default):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        return default


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port = _int_env("QEL_WEB_PORT", 80)
    config_dir = os.environ.get("QEL_CONFIG_DIR") or "/mnt/data/config"
    work_dir = os.environ.get("QEL_WEB_WORK_DIR") or os.path.join(HERE, "bridge_work")
    event_log = os.environ.get("QEL_EVENT_LOG", "/var/log/messages")
    console = server.Console(config_dir, work_dir, event_log,
                             lockout_limit=max(1, _int_env("QEL_WEB_LOCKOUT_LIMIT", 5)),
                             lockout_seconds=max(0, _int_env("QEL_WEB_LOCKOUT_SECONDS", 60)))
    try:
        httpd = server.make_server(console, ("", port))
    except OSError as e:
        print("app.py: cannot serve on port %d (%s), idle" % (port, e), flush=True)
        while True:
            signal.pause()
    print("app.py: web console serving on port %d" % port, flush=True)
    with httpd:
        httpd.serve_forever()


if __name__ == "__main__":
    main()
