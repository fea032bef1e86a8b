"""The account the unit's network-facing programs run as once their ports are bound.

The web console, nvtd and streamd are started by root: they bind their ports (80, 443, 554)
and take what only root may open, hand the folders they keep to USER, and then drop root for
good: supplementary groups, group, user, in that order, and no program they run can gain
privileges again. A unit without USER keeps them as root and they say so.
"""
import ctypes
import grp
import os
import pwd
import stat

USER = "qelweb"
# The group that may post to the daemons' inboxes (the daemons' CMN_POSTER_GROUP).
POSTER_GROUP = "qelpost"
CAP_NET_BIND_SERVICE = 10

_PR_SET_KEEPCAPS = 8
_PR_SET_NO_NEW_PRIVS = 38
_CAP_VERSION_3 = 0x20080522


def account():
    """(uid, gid) of USER, or None when the unit has no such account."""
    try:
        pw = pwd.getpwnam(USER)
    except KeyError:
        return None
    return pw.pw_uid, pw.pw_gid


def hand_over(path):
    """Gives the folder `path` and what lies below it to USER, while we are root. Walked by
    descriptor without following links, and a file with a second name (a hard link) is left
    alone: the account we give to may have planted either to lead root to another file.
    False when there is nothing to do it with or `path` is not a folder."""
    acct = account()
    if acct is None or os.geteuid() != 0:
        return False
    try:
        if not stat.S_ISDIR(os.lstat(path).st_mode):
            return False
    except OSError:
        return False
    uid, gid = acct
    for _, _, files, dir_fd in os.fwalk(path, follow_symlinks=False):
        _give(dir_fd, uid, gid)
        for name in files:
            try:
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                             dir_fd=dir_fd)
            except OSError:
                continue
            try:
                _give(fd, uid, gid)
            finally:
                os.close(fd)
    return True


def _give(fd, uid, gid):
    st = os.fstat(fd)
    if stat.S_ISDIR(st.st_mode) or (stat.S_ISREG(st.st_mode) and st.st_nlink == 1):
        try:
            os.fchown(fd, uid, gid)
        except OSError:
            pass


def keep_owner(fd, directory):
    """A file that root writes into a folder of USER's goes to the folder's owner, so that
    the program that keeps the folder can go on reading it."""
    if os.geteuid() != 0:
        return
    st = os.stat(directory)
    if st.st_uid != 0:
        os.fchown(fd, st.st_uid, st.st_gid)


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _keep_only(caps):
    """This thread's capabilities become `caps` alone (effective and permitted)."""

    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]

    mask = 0
    for c in caps:
        mask |= 1 << c
    data = (Data * 2)()
    data[0].effective = data[0].permitted = mask
    libc = _libc()
    if libc.capset(ctypes.byref(Header(_CAP_VERSION_3, 0)), data) != 0:
        raise OSError(ctypes.get_errno(), "capset")


def drop(groups=(), keep_caps=()):
    """Runs the rest of this process as USER with USER's group and `groups` (those the unit
    has) as its only supplementary groups. `keep_caps`: capabilities the calling thread keeps
    (streamd binds a new port when its settings change). Returns USER, or None when we stay
    as we are: not root, or no such account. Raises when the drop does not hold."""
    if os.geteuid() != 0:
        return None
    acct = account()
    if acct is None:
        return None
    uid, gid = acct
    extra = []
    for name in groups:
        try:
            extra.append(grp.getgrnam(name).gr_gid)
        except KeyError:
            pass
    libc = _libc()
    if keep_caps and libc.prctl(_PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl keepcaps")
    os.setgroups(extra)
    os.setgid(gid)
    os.setuid(uid)
    if keep_caps:
        _keep_only(keep_caps)
        libc.prctl(_PR_SET_KEEPCAPS, 0, 0, 0, 0)
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl no_new_privs")
    try:
        os.setuid(0)
    except PermissionError:
        pass
    else:
        raise RuntimeError("root could be taken back")
    if 0 in (os.getuid(), os.geteuid(), os.getgid(), os.getegid()):
        raise RuntimeError("still root after the drop")
    return USER
