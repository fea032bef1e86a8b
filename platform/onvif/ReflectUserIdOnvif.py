#!/usr/bin/python3
"""Applies the ONVIF user screen's account to the ONVIF service stand-in nvtd.

nvtd checks WS-Security password digests, which need the password itself: it is written to
"<dir>/nvt_account" ("user:password"), readable by the owner only, like the settings file
it comes from. An empty account leaves no file, and nvtd then refuses every call that
needs a login.
"""
import sys

import onvif_account


def main():
    account = onvif_account.read()
    if account is None:
        onvif_account.remove(onvif_account.NVT_FILE)
        print("ReflectUserIdOnvif: no ONVIF account set")
        return 0
    user, password = account
    onvif_account.write(onvif_account.NVT_FILE, "%s:%s\n" % (user, password))
    return 0


if __name__ == "__main__":
    sys.exit(main())
