"""Storage and validation shared by the Config<Screen> settings modules.

Each screen is one JSON object keyed by label in <dir>/Config_<Screen>.json,
where <dir> is $QEL_CONFIG_DIR or /mnt/data/config. The file is written with
indent=4 so that every entry stands on its own indented line: some C programs
scan these files line by line instead of parsing them.

Daemons read screens often, so a read parses the file once and does no other
I/O; only os, stat, sys, itertools and the interpreter's JSON scanner are imported (json and
tempfile once a screen is written).
"""

import os
import stat
import sys
from itertools import repeat

import GetLabel

DEFAULT_CONFIG_DIR = "/mnt/data/config"
# A settings file larger than this is damaged, not read.
MAX_FILE_SIZE = 4 * 1024 * 1024

# --- value checks ------------------------------------------------------------
# A check takes a value and answers whether it may be stored. bool is refused
# wherever an integer is wanted (JSON true/false are not numbers here).


# Each check also says what kind of value it takes (`control`), so that a form can offer the
# fitting input; the check stays the judge.
#
# A check may also carry `every(values)`: True only when every value of the list passes, done
# by the interpreter's own loops. A screen's file holds thousands of values, nearly all of them
# valid; `every` answering False (or raising) only sends the values to the check one by one.

_INT_ONLY = frozenset((int,))
_STR_ONLY = frozenset((str,))
_PRINTABLE_ASCII = bytes(range(32, 127))


def number(lo, hi):
    def check(v):
        return type(v) is int and lo <= v <= hi

    def every(vs):
        return {*map(type, vs)} <= _INT_ONLY and (not vs or lo <= min(vs) and max(vs) <= hi)
    check.control = {"kind": "number", "min": lo, "max": hi}
    check.every = every
    return check


WORD = number(0, 0xFFFF)
SHORT = number(-0x8000, 0x7FFF)
UINT = number(0, 0xFFFFFFFF)
SWITCH = number(0, 1)
PORT = WORD                       # 0 means "not set"
VOLUME_DB = number(-100, 20)      # gains and attenuations in dB
PATTERN_NO = number(0, 100)       # 0 means "no pattern"

_DIGITS = frozenset("0123456789")
_LETTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
ASCII = frozenset(chr(c) for c in range(32, 127))
ASCII_NO_SPACE = ASCII - {" "}
SIP_ID = _LETTERS | _DIGITS | {"-", "_"}     # what the SIP agent accepts as an id
SIP_PASSWORD = ASCII - {";"}                 # ';' would end the SIP config value
HOST = _LETTERS | _DIGITS | {".", "-", "_"}


def text(size, chars=None, min_len=0):
    """Text for a C buffer of `size` bytes: at most size - 1 bytes of UTF-8.

    Without `chars` any printable text is allowed; control characters are
    refused because they end or garble the C copies.
    """
    limit = size - 1

    def check(v):
        if type(v) is not str:
            return False
        try:
            n = len(v.encode("utf-8"))
        except UnicodeEncodeError:
            return False
        if n < min_len or n > limit:
            return False
        if chars is None:
            return v.isprintable()
        return all(c in chars for c in v)

    def every(vs):
        if not vs:
            return True
        if not {*map(type, vs)} <= _STR_ONLY:
            return False
        joined = "".join(vs)
        if not joined.isascii():
            return False             # one by one: UTF-8 lengths, printable beyond ASCII
        if max(map(len, vs)) > limit or (min_len and min(map(len, vs)) < min_len):
            return False
        if chars is None:
            return not joined.encode("ascii").translate(None, _PRINTABLE_ASCII)
        return chars.issuperset(joined)
    check.control = {"kind": "text", "maxlength": limit}
    check.every = every
    return check


def parse_ipv4(v):
    """Four decimal octets without leading zeros, or None."""
    if type(v) is not str:
        return None
    parts = v.split(".")
    if len(parts) != 4:
        return None
    octets = []
    for p in parts:
        if not 1 <= len(p) <= 3 or not all(c in _DIGITS for c in p) or (p[0] == "0" and len(p) > 1):
            return None
        n = int(p)
        if n > 255:
            return None
        octets.append(n)
    return octets


def _is_mask(o):
    m = (o[0] << 24) | (o[1] << 16) | (o[2] << 8) | o[3]
    inverted = ~m & 0xFFFFFFFF
    return m != 0 and inverted & (inverted + 1) == 0


_IP_CLASSES = {
    "any": lambda o: True,
    "multicast": lambda o: 224 <= o[0] <= 239,
    "unicast": lambda o: 1 <= o[0] <= 223 and o[0] != 127,
    "mask": _is_mask,
}


def ipv4(cls="any", empty=False):
    """Dotted IPv4 address of a class; `empty` lets "" mean "not set"."""
    accept = _IP_CLASSES[cls]

    def check(v):
        if empty and v == "":
            return True
        o = parse_ipv4(v)
        return o is not None and accept(o)
    check.control = {"kind": "ipv4", "class": cls, "empty": empty}
    return check


def parse_net(v):
    """(address, prefix) of "a.b.c.d" or "a.b.c.d/n" with no host bits set, or None."""
    addr, slash, prefix = v.partition("/")
    o = parse_ipv4(addr)
    if o is None:
        return None
    n = 32
    if slash:
        if not prefix or not all(c in _DIGITS for c in prefix) or (prefix[0] == "0" and len(prefix) > 1):
            return None
        n = int(prefix)
        if n > 32:
            return None
    value = (o[0] << 24) | (o[1] << 16) | (o[2] << 8) | o[3]
    mask = (0xFFFFFFFF << (32 - n)) & 0xFFFFFFFF
    if value & ~mask & 0xFFFFFFFF:
        return None                  # host bits set: a slip, not a network
    return value, n


NET_LIST_MAX = 16


def net_list(size=256):
    """Addresses and networks separated by commas; "" is the empty list.

    The daemons read the same text (CmnParseNetList): at most NET_LIST_MAX
    entries of at most size - 1 bytes in all.
    """
    fits = text(size, ASCII)

    def check(v):
        if not fits(v):
            return False
        if v.strip(" ") == "":
            return True
        entries = [e.strip(" ") for e in v.split(",")]
        if len(entries) > NET_LIST_MAX:
            return False
        return all(e and " " not in e and parse_net(e) is not None for e in entries)
    return check


def one_of(*values):
    allowed = frozenset(values)

    def check(v):
        return type(v) is int and v in allowed

    def every(vs):
        return {*map(type, vs)} <= _INT_ONLY and allowed.issuperset(vs)
    check.control = {"kind": "choice", "values": sorted(allowed)}
    check.every = every
    return check


# --- reading a file ------------------------------------------------------------


def _scanner_loads():
    """json.loads of a text on the interpreter's own scanner, without the json package: its
    decoder imports re and enum, most of a megabyte in every daemon that reads settings."""
    try:
        from _json import make_scanner
    except ImportError:
        import json
        return json.loads

    class _Context:
        # What json.JSONDecoder() hands its scanner.
        strict = True
        object_hook = None
        object_pairs_hook = None
        parse_float = float
        parse_int = int
        parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"),
                          "NaN": float("nan")}.__getitem__

    scan = make_scanner(_Context())
    blank = " \t\n\r"

    def loads(text):
        start = len(text) - len(text.lstrip(blank))
        try:
            obj, end = scan(text, start)
        except StopIteration:
            raise ValueError("no JSON value at %d" % start) from None
        except RecursionError:
            raise ValueError("nested too deeply") from None
        if text[end:].strip(blank):
            raise ValueError("extra data at %d" % end)
        return obj
    return loads


_json_loads = _scanner_loads()


# --- screens -------------------------------------------------------------------

_MISSING = object()


def _cache_on():
    # QEL_SETTINGS_CACHE=0 re-reads and re-checks the file on every call (for measurements).
    return os.environ.get("QEL_SETTINGS_CACHE") != "0"


def _open_nonblocking(path, flags):
    # The folder belongs to the console's account, and root reads it: no link is followed.
    return os.open(path, flags | os.O_NONBLOCK | os.O_NOFOLLOW)


def config_dir():
    return os.environ.get("QEL_CONFIG_DIR") or DEFAULT_CONFIG_DIR


def _all_pass(check, values):
    """True only when every value passes `check`; False says "look at each"."""
    try:
        every = getattr(check, "every", None)
        if every is not None:
            return every(values) is True
        # A check without `every` sees each distinct value once (its type kept: 1 is not True).
        return all(check(v) for _, v in {*zip(map(type, values), values)})
    except Exception:            # unhashable values, text that is not UTF-8, ...
        return False


class Screen:
    """One settings screen: its labels, their checks and factory defaults.

    A default of None marks a value that is absent until set (media
    selections): it is not returned while unset, and writing "" or None
    removes it.
    """

    def __init__(self, name, fields):
        self.name = name
        self.file_name = "Config_%s.json" % name
        self.fields = {}
        self._cached = None
        self._seen = None          # (state, bytes, view) of the last read of the file
        self._answered = None      # (view, labels, result, rejected labels) of the last read
        self._asked = None         # (labels, their set, all of them labels of the screen)
        groups = {}
        # The pattern and media screens repeat a few (check, default) pairs thousands of
        # times: one tuple each, kept by every interpreter that imports the screen.
        pairs = {}
        for label, check, default in fields:
            # Interned, as the daemons' labels are: their lookups in a read's answer meet the
            # same objects.
            label = sys.intern(label) if type(label) is str else label
            try:
                pair = pairs.setdefault((check, type(default), default), (check, default))
            except TypeError:        # an unhashable default
                pair = (check, default)
            self.fields[label] = pair
            groups.setdefault((check, default is None), {})[label] = None
        # The labels that share a check, so that a file's values are judged a group at a time;
        # the tuple looks a complete file's values up without building sets first, in the
        # screen's order, which is the file's: the lookups walk the file's entries in turn.
        self._groups = [(check, optional, frozenset(labels), tuple(labels))
                        for (check, optional), labels in groups.items()]
        self._factory = self.factory()
        # A view's values that hold every label hold them in the screen's order, so that a read
        # of all of them in that order is a copy. Every label has a default on most screens.
        self._labels = list(self.fields)
        self._always_whole = len(self._factory) == len(self.fields)

    def path(self, directory=None):
        return os.path.join(directory or config_dir(), self.file_name)

    def factory(self):
        return {label: d for label, (_, d) in self.fields.items() if d is not None}

    def _load(self, path):
        """(stored object, state) with state "ok", "missing" or "corrupt".

        Anything but a regular file of at most MAX_FILE_SIZE bytes is corrupt; opening never
        waits (a FIFO in place of the file has no writer).
        """
        data, state = self._read_bytes(path)
        if state != "ok":
            return {}, state
        return self._parse(data)

    @staticmethod
    def _read_bytes(path):
        try:
            fd = _open_nonblocking(path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            return None, "missing"
        except OSError:
            return None, "corrupt"
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_FILE_SIZE:
                return None, "corrupt"
            # One read of the size the file has (a buffer of the largest size allowed costs a
            # read more than the parse of a small file); a file that grew meanwhile is read on,
            # to the limit.
            want = st.st_size + 1
            data = os.read(fd, want)
            if len(data) == want:
                chunks = [data]
                size = len(data)
                while size <= MAX_FILE_SIZE:
                    chunk = os.read(fd, MAX_FILE_SIZE + 1 - size)
                    if not chunk:
                        break
                    chunks.append(chunk)
                    size += len(chunk)
                data = b"".join(chunks)
        except OSError:
            return None, "corrupt"
        finally:
            os.close(fd)
        if len(data) > MAX_FILE_SIZE:
            return None, "corrupt"
        return data, "ok"

    @staticmethod
    def _parse(data):
        try:
            stored = _json_loads(data.decode("utf-8"))
        except ValueError:
            return {}, "corrupt"
        if not isinstance(stored, dict):
            return {}, "corrupt"
        return stored, "ok"

    def _field(self, label):
        try:
            return self.fields.get(label)
        except TypeError:            # unhashable label from a confused caller
            return None

    def _view(self):
        """(values, rejected, corrupt) for the file as it is now.

        `values` maps every label to what a read returns for it: the stored value when it
        passes its check, else the default (labels without default and without a stored
        value are absent); `rejected` holds the labels whose stored value failed. A file is
        read far more often than it changes, so the view is kept while the file's identity
        (inode, size, times) stays the same; every write replaces the file, which changes it.
        """
        path = self.path()
        try:
            st = os.stat(path)
            ident = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        except OSError:
            ident = None
        cached = self._cached
        if ident is not None and cached is not None and cached[0] == ident and _cache_on():
            return cached[1]
        data, state = self._read_bytes(path)
        read_state = state
        # The file is read every time, but the same bytes as the last read give the same
        # view without parsing and checking them again (bytes, not parsed values: 1 == True).
        seen = self._seen
        if seen is not None and seen[0] == state and seen[1] == data:
            view = seen[2]
            self._cached = (ident, view) if ident is not None else None
            return view
        stored, state = self._parse(data) if state == "ok" else ({}, state)
        corrupt = state == "corrupt"
        view = self._full_view(stored, corrupt)
        self._cached = (ident, view) if ident is not None else None
        self._seen = (read_state, data, view)
        return view

    def _full_view(self, stored, corrupt):
        values = self._factory.copy()
        rejected = set()
        if corrupt:
            return (values, rejected, corrupt)
        # A file that holds as many entries as the screen has labels is nearly always complete:
        # its values are looked up label by label; a group with one absent falls back to the
        # labels the file and the group share.
        known = None if len(stored) >= len(self.fields) else stored.keys() & self.fields.keys()
        passed = []
        every_label_valid = True
        for check, optional, group, ordered in self._groups:
            got = None
            if known is None:
                try:
                    got = list(map(stored.__getitem__, ordered))
                    labels = ordered
                except KeyError:
                    known = stored.keys() & self.fields.keys()
            if got is None:
                every_label_valid = False
                labels = list(known & group)
                if not labels:
                    continue
                got = list(map(stored.__getitem__, labels))
            if optional and "" in got:
                # An optional value stored empty is unset.
                every_label_valid = False
                kept = [(l, v) for l, v in zip(labels, got) if v != ""]
                labels = [l for l, _ in kept]
                got = [v for _, v in kept]
            if _all_pass(check, got):
                passed.append((labels, got))
                continue
            every_label_valid = False
            for label, value in zip(labels, got):
                if check(value):
                    values[label] = value
                else:
                    rejected.add(label)
        if every_label_valid and not self._always_whole:
            # Every label's value as stored: a file written here holds them in the screen's order.
            if len(stored) == len(self._labels) and list(stored) == self._labels:
                return (stored, rejected, corrupt)
            return (dict(zip(self._labels, map(stored.__getitem__, self._labels))), rejected,
                    corrupt)
        for labels, got in passed:
            values.update(zip(labels, got))
        if not self._always_whole and len(values) == len(self._labels):
            values = dict(zip(self._labels, map(values.__getitem__, self._labels)))
        return (values, rejected, corrupt)

    def read(self, labels, nglist):
        view = self._view()
        # Daemons ask the same labels again and again: the same view answers them the same.
        # The answer is kept from the second time a view is asked the same labels, so that a
        # file read once after a change is not copied for nothing.
        answered = self._answered
        again = answered is not None and answered[0] is view and answered[1] == labels
        if again and answered[2] is not None:
            nglist.extend(answered[3])
            return dict(answered[2])
        before = len(nglist)
        result = self._answer(view, labels, nglist)
        try:
            asked = labels if isinstance(labels, tuple) else list(labels)
            self._answered = (view, asked, dict(result) if again else None, nglist[before:])
        except TypeError:
            self._answered = None
        return result

    def _answer(self, view, labels, nglist):
        values, rejected, corrupt = view
        fields = self.fields
        try:
            # Callers ask the same labels again and again: their set is kept.
            asked = self._asked
            if asked is not None and asked[0] == labels:
                wanted, all_known, every = asked[1], asked[2], asked[3]
            else:
                wanted = set(labels)
                all_known = wanted <= fields.keys()
                every = list(labels) == self._labels
                self._asked = (labels if isinstance(labels, tuple) else list(labels), wanted,
                               all_known, every)
            if every and len(values) == len(self._labels):
                result = values.copy()
            else:
                result = dict(zip(labels, map(values.get, labels, repeat(_MISSING))))
                if _MISSING in result.values():
                    result = {label: value for label, value in result.items()
                              if value is not _MISSING}
        except TypeError:            # unhashable label from a confused caller
            labels = [l for l in labels if isinstance(l, str)] + [l for l in labels if not isinstance(l, str)]
            result = {l: values[l] for l in labels if isinstance(l, str) and l in values}
            wanted = None
        if corrupt:
            # Nothing in the file can be trusted: say so for every value.
            nglist.extend(labels)
        elif wanted is None or rejected & wanted or not all_known:
            nglist.extend(l for l in labels
                          if not isinstance(l, str) or l not in fields or l in rejected)
        return result

    def write(self, values, labels, nglist):
        """Store the valid values; returns the stored ones, or None on failure."""
        if not isinstance(values, dict):
            return None
        accepted = {}
        removed = []
        for label in labels:
            try:
                value = values.get(label, _MISSING)
            except TypeError:
                value = None
            if value is _MISSING:
                continue
            field = self._field(label)
            if field is None:
                nglist.append(label)
                continue
            check, default = field
            if default is None and (value is None or value == ""):
                removed.append(label)
            elif check(value):
                accepted[label] = value
            else:
                nglist.append(label)
        if not accepted and not removed:
            return {}
        path = self.path()
        stored, state = self._load(path)
        if state != "ok":
            # Start from a complete file so the line scanners find every key.
            stored = self.factory()
        stored.update(accepted)
        for label in removed:
            stored.pop(label, None)
        if not self._save(path, stored):
            return None
        return accepted

    def write_factory(self, directory):
        return self._save(self.path(directory), self.factory())

    def _save(self, path, obj):
        """Replace the file atomically; owner-only because it may hold passwords."""
        # Imported here: with what they pull in (re, enum; shutil, random, bz2, lzma) they would
        # cost every daemon that only reads settings about two megabytes.
        import json
        import tempfile

        # The screen's order, worked out here: only a write needs it.
        order = {label: i for i, label in enumerate(self.fields)}
        last = len(order)
        ordered = {k: obj[k] for k in sorted(obj, key=lambda k: order.get(k, last))}
        directory = os.path.dirname(path)
        tmp = None
        try:
            os.makedirs(directory, mode=0o700, exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix="." + self.file_name + ".", suffix=".tmp", dir=directory)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                os.fchmod(f.fileno(), 0o600)
                _keep_folder_owner(f.fileno(), directory)
                json.dump(ordered, f, indent=4)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            tmp = None
        except (OSError, TypeError, ValueError):
            if tmp is not None:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
            return False
        try:
            dfd = os.open(directory, os.O_RDONLY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)
        except OSError:
            pass                     # the data is in place; only the rename may be lost
        return True


def _keep_folder_owner(fd, directory):
    """A file root writes goes to the folder's owner (the console's account, which keeps the
    settings once it dropped root), so that the console can still read and replace it."""
    if os.geteuid() == 0:
        st = os.stat(directory)
        if st.st_uid != 0:
            os.fchown(fd, st.st_uid, st.st_gid)


def flat_screen(name, fields):
    """Screen whose fields are (label key, check, default) of the label table."""
    labels = GetLabel.default_labels(name)
    return Screen(name, [(labels[key], check, default) for key, check, default in fields])


def numbered_screen(name, count, fields):
    """Screen repeated for items 1..count, labels "<label><k>".

    A callable default is called with the item number.
    """
    labels = GetLabel.default_labels(name)
    return Screen(name, [
        (labels[key] + str(k), check, default(k) if callable(default) else default)
        for k in range(1, count + 1)
        for key, check, default in fields
    ])
