#!/usr/bin/env python3
"""Saves a settings screen through the web console's own form, as an administrator would:
sets the administrator's password on the first visit (or logs in with it), opens the
screen's page for its token and posts the given fields.

    console_form.py BASE_URL SCREEN PASSWORD label=value...

A SCREEN that begins with "/" is a page of its own (e.g. /operation) posted the same way.

Over https it trusts only the unit's own certificate and answers the first visit with the
set-up code the unit keeps, as someone holding the unit would. Prints the page's save notices, one a line; exits 0 when the page answered the save."""
import html
import http.cookiejar
import os
import re
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


CERT = "/mnt/data/webui/console-cert.pem"
SETUP_CODE = "/mnt/data/config/webui_setup_code"


def wait_for(ready, seconds=30):
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    base, screen, password = argv[1].rstrip("/"), argv[2], argv[3]
    fields = dict(a.split("=", 1) for a in argv[4:])
    handlers = [urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar())]
    if base.startswith("https:"):
        # Made by the console at its first start, so it may appear only once it serves.
        if not wait_for(lambda: os.path.exists(CERT)):
            print("console certificate missing: " + CERT, file=sys.stderr)
            return 1
        handlers.append(urllib.request.HTTPSHandler(
            context=ssl.create_default_context(cafile=CERT)))
    opener = urllib.request.build_opener(*handlers)

    def get(path):
        with opener.open(base + path, timeout=20) as r:
            return r.read().decode("utf-8", "replace")

    def post(path, form):
        data = urllib.parse.urlencode(form).encode()
        with opener.open(base + path, data=data, timeout=60) as r:
            return r.read().decode("utf-8", "replace")

    def token(page):
        m = re.search(r'name="csrf" value="([^"]*)"', page)
        return html.unescape(m.group(1)) if m else ""

    page = None

    def reached():
        nonlocal page
        try:
            page = get("/login")
            return True
        except (urllib.error.URLError, OSError):
            return False

    if not wait_for(reached):
        print("console not reachable", file=sys.stderr)
        return 1
    if 'id="setup"' in page:
        try:
            with open(SETUP_CODE, encoding="utf-8") as f:
                code = f.read().strip()
        except OSError:
            code = ""
        post("/setup", {"csrf": token(page), "code": code, "password": password,
                        "again": password})
    else:
        post("/login", {"csrf": token(page), "name": "admin", "password": password})
    path = screen if screen.startswith("/") else "/settings/" + screen
    page = get(path)
    if 'name="csrf"' not in page:
        print("not logged in", file=sys.stderr)
        return 1
    fields["csrf"] = token(page)
    page = post(path, fields)
    for m in re.finditer(r"<li[^>]*>(.*?)</li>", page, re.S):
        print(html.unescape(re.sub(r"<[^>]+>", "", m.group(1))).strip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
