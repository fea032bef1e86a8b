#!/usr/bin/python3
"""Applies the ONVIF user screen's account to the RTSP server's digest login.

Writes "<dir>/rtsp_htdigest" ("user:realm:md5(user:realm:password)"), readable by the owner
only; the password itself is not stored. An empty account leaves no file, and the server
then refuses every client.
"""
import sys

import onvif_account

REALM = "QEL audio"


def main():
    account = onvif_account.read()
    if account is None:
        onvif_account.remove(onvif_account.RTSP_FILE)
        print("ReflectUserIdRtsp: no ONVIF account set")
        return 0
    user, password = account
    onvif_account.write(onvif_account.RTSP_FILE,
                        "%s:%s:%s\n" % (user, REALM, onvif_account.ha1(user, REALM, password)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
