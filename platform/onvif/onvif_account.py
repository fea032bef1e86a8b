"""The ONVIF user screen's account, as the RTSP server and the ONVIF service read it."""
import hashlib
import os
import tempfile

import ConfigOnvif
import unit_user

ACCOUNT_DIR = os.environ.get("QEL_ONVIF_ACCOUNT_DIR", "/mnt/data/onvif")
RTSP_FILE = "rtsp_htdigest"
NVT_FILE = "nvt_account"
_LABELS = ["au_onvifact", "au_onvifuser", "au_onvifpass"]


def read():
    """(user, password) of the ONVIF screen, or None when unset, unusable or ONVIF is off."""
    ng = []
    values = ConfigOnvif.ReadJson_Onvif(_LABELS, ng)
    if values.get("au_onvifact") != 1:
        return None
    user = values.get("au_onvifuser") or ""
    password = values.get("au_onvifpass") or ""
    # Both files split at the first ":" (the RTSP one keeps only a digest of the password);
    # line ends would end a line.
    if not user or ":" in user or any(c in user + password for c in "\r\n\0"):
        return None
    return user, password


def ha1(user, realm, password):
    return hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()


def write(name, text):
    """Replaces ACCOUNT_DIR/name atomically, mode 0600, owned by the folder's owner (nvtd's
    and streamd's account once they dropped root)."""
    os.makedirs(ACCOUNT_DIR, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=ACCOUNT_DIR, prefix="." + name)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            unit_user.keep_owner(f.fileno(), ACCOUNT_DIR)
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(ACCOUNT_DIR, name))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def remove(name):
    try:
        os.unlink(os.path.join(ACCOUNT_DIR, name))
    except OSError:
        pass
