"""The unit's web console.

The device manager starts it once the daemons are awake (or when their start failed, so that
the unit can still be reached). It serves the console over HTTPS on port 443 of every address
of the unit, with a certificate it makes for itself at the first start, and port 80 sends
every request there; without a certificate it serves plain HTTP on port 80 and says so. It
stays running until it is stopped; when no port can be had it stays running without serving.
Once its ports are bound it runs as the unit's web account, not root (unit_user).
Settings are read and written through the settings modules beside this file.

Environment (all optional): QEL_WEB_PORT (80), QEL_WEB_TLS_PORT (443), QEL_WEB_TLS_DIR (the
certificate's folder, /mnt/data/webui), QEL_CONFIG_DIR (the settings folder, which also holds
the console's password hashes and, until the unit is claimed, its set-up code),
QEL_WEB_WORK_DIR (the bridges' working folder), QEL_EVENT_LOG (the daemons' log file shown on
the operation page), QEL_WEB_LOCKOUT_SECONDS and QEL_WEB_LOCKOUT_LIMIT (the wait after
repeated wrong passwords), QEL_WEB_HOST_NAMES (names of the unit besides its host name, comma
separated), QEL_WEB_MAX_PER_CLIENT and QEL_WEB_MAX_CONNECTIONS (open connections),
QEL_WEB_IDLE_SECONDS and QEL_WEB_REQUEST_SECONDS (socket and request time-outs),
QEL_WEB_SESSION_SECONDS (a session's absolute lifetime).
"""

import os
import signal
import socket
import subprocess
import sys
import syslog
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from console import auth, server, transport  # noqa: E402
import unit_user  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def _int_env(name, default):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        return default


def _float_env(name, default):
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return default


def _say(priority, text):
    # The unit's log: syslog, and the console's own output that the device manager keeps.
    syslog.syslog(priority, text)
    print("app.py: " + text, flush=True)


def _bind(make, port, what):
    try:
        return make()
    except OSError as e:
        _say(syslog.LOG_ERR, "cannot serve %s on port %d (%s)" % (what, port, e))
        return None


def _leave_root(folders):
    """Gives the console's folders to its account and drops root; the console posts to the
    daemons' inboxes through the posters' group alone."""
    for folder in folders:
        unit_user.hand_over(folder)
    try:
        who = unit_user.drop(groups=[unit_user.POSTER_GROUP])
    except (OSError, RuntimeError) as e:
        _say(syslog.LOG_ERR, "cannot drop root (%s): the console stops" % e)
        sys.exit(1)
    if who:
        _say(syslog.LOG_NOTICE, "runs as %s (uid %d)" % (who, os.getuid()))
    elif os.geteuid() == 0:
        _say(syslog.LOG_WARNING, "no account %s: the console runs as root" % unit_user.USER)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    syslog.openlog("webconsole", syslog.LOG_PID, syslog.LOG_AUTH)
    port = _int_env("QEL_WEB_PORT", 80)
    tls_port = _int_env("QEL_WEB_TLS_PORT", 443)
    config_dir = os.environ.get("QEL_CONFIG_DIR") or "/mnt/data/config"
    work_dir = os.environ.get("QEL_WEB_WORK_DIR") or os.path.join(HERE, "bridge_work")
    event_log = os.environ.get("QEL_EVENT_LOG", "/var/log/messages")
    tls_dir = os.environ.get("QEL_WEB_TLS_DIR") or "/mnt/data/webui"
    names = [n.strip() for n in os.environ.get("QEL_WEB_HOST_NAMES", "").split(",") if n.strip()]
    limits = transport.Limits(
        per_client=max(1, _int_env("QEL_WEB_MAX_PER_CLIENT", 16)),
        total=max(1, _int_env("QEL_WEB_MAX_CONNECTIONS", 96)),
        idle_seconds=max(0.1, _float_env("QEL_WEB_IDLE_SECONDS", 10)),
        request_seconds=max(0.1, _float_env("QEL_WEB_REQUEST_SECONDS", 20)))
    sessions = auth.Sessions(lifetime_seconds=max(1, _int_env("QEL_WEB_SESSION_SECONDS",
                                                              12 * 3600)))
    console = server.Console(config_dir, work_dir, event_log,
                             lockout_limit=max(1, _int_env("QEL_WEB_LOCKOUT_LIMIT", 5)),
                             lockout_seconds=max(0, _int_env("QEL_WEB_LOCKOUT_SECONDS", 60)),
                             hosts=transport.HostCheck(names), sessions=sessions, say=_say)
    console.start()

    tls = transport.Tls(tls_dir, common_name=socket.gethostname(),
                        addresses=sorted(transport.interface_addresses()),
                        names=[socket.gethostname()] + names)
    try:
        if tls.ensure():
            _say(syslog.LOG_NOTICE, "made the unit's certificate, SHA-256 %s" % tls.fingerprint())
    except (OSError, subprocess.SubprocessError) as e:
        _say(syslog.LOG_ERR, "no certificate (%s): the console is served over plain HTTP" % e)
        tls = None
    console.tls = tls

    servers = []
    if tls is not None:
        servers.append(_bind(lambda: server.make_server(console, ("", tls_port), limits, tls),
                             tls_port, "HTTPS"))
        servers.append(_bind(lambda: server.make_redirect_server(console, ("", port), tls_port,
                                                                 limits), port, "HTTP"))
        if servers[0] is not None:
            print("app.py: web console serving on port %d (HTTPS)" % tls_port, flush=True)
        if servers[1] is not None:
            print("app.py: web console serving on port %d (redirects to HTTPS)" % port,
                  flush=True)
    else:
        servers.append(_bind(lambda: server.make_server(console, ("", port), limits), port, "HTTP"))
        if servers[0] is not None:
            print("app.py: web console serving on port %d" % port, flush=True)
    servers = [s for s in servers if s is not None]
    # Ports bound, certificate made: nothing more needs root.
    _leave_root([config_dir, tls_dir, work_dir])
    if not servers:
        print("app.py: no port to serve on, idle", flush=True)
        while True:
            signal.pause()
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
