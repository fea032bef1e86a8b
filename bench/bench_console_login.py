#!/usr/bin/python3
"""bench_console_login.py [ROUNDS [HELD]]

Inside the sandbox: tools/unit run -- /usr/bin/python3 $PWD/bench/bench_console_login.py

The console program of the image with a claimed account; a normal login over HTTPS from one
peer address (set-up page, login, status page), ROUNDS times, first alone, then while
another peer address holds HELD connections (default 300: half idle, half sending a byte
now and then). Prints the median and the worst of each next to the goal: served within a
second, and the held median against the login alone, its floor. Left out: a browser's own
work (the client is the attack suite's HTTPS client) and the key exchange's cost on the
device's CPU.
"""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "web_console"))

import console_attacks as ca  # noqa: E402

GOAL_MS = 1000.0


def rounds(console, n):
    out = []
    for _ in range(n):
        b = ca.Client(console, ca.OTHER)
        t = time.monotonic()
        status, where, _ = b.login()
        if (status, where) != (303, "/status") or b.request("GET", "/status")[0] != 200:
            raise SystemExit("bench_console_login: the login was refused")
        out.append((time.monotonic() - t) * 1000)
    return out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    held_n = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    ca.ConsoleCase.setUpClass()
    console = ca.Console(QEL_WEB_LOCKOUT_LIMIT=1000).start()
    try:
        ca.claimed(console)
        alone = rounds(console, n)
        held, stop = [], threading.Event()
        for i in range(held_n):
            try:
                held.append(ca.peer_socket(ca.PEER, 443 if i % 2 else 80, timeout=5))
            except OSError:
                pass

        def trickle():
            while not stop.wait(0.5):
                for s in held[::2]:
                    try:
                        s.send(b"G")
                    except OSError:
                        pass
        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        loaded = rounds(console, n)
        stop.set()
        t.join()
        for s in held:
            s.close()
    finally:
        console.stop()
    for what, ms in (("alone", alone), ("%d held" % held_n, loaded)):
        print("console login, %-9s median %7.1f ms  worst %7.1f ms  (goal < %.0f ms)"
              % (what, statistics.median(ms), max(ms), GOAL_MS))
    print("ratio held / alone (the floor), median: %.2f"
          % (statistics.median(loaded) / statistics.median(alone)))
    print("ratio worst held / goal: %.2f" % (max(loaded) / GOAL_MS))


if __name__ == "__main__":
    main()
