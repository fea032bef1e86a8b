"""User screen: web UI login names and passwords of the user and the admin.

No password is shipped: the factory passwords are empty.
"""

from _settings_store import ASCII, ASCII_NO_SPACE, flat_screen, text

NAME = text(16, ASCII_NO_SPACE, min_len=1)
PASSWORD = text(16, ASCII)

SCREEN = flat_screen("User", [
    ("USE_NAMEIN", NAME, "user"),
    ("USE_OLDPASS", PASSWORD, ""),
    ("ADM_NAMEIN", NAME, "admin"),
    ("ADM_OLDPASS", PASSWORD, ""),
])


def ReadJson_User(labels, nglist):
    return SCREEN.read(labels, nglist)


def WriteJson_User(values, labels, nglist):
    return SCREEN.write(values, labels, nglist)
