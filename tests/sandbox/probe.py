"""Small probes run inside and outside the unit sandbox by test_unit.sh.

  mq-create NAME MAXMSG MSGSIZE   create a POSIX queue (exit 1 on failure)
  mq-exists NAME                  exit 0 if the queue exists, 10 if not, 2 on error
  mq-unlink NAME                  remove a queue (exit 1 on failure)
  sem-create NAME / sem-exists NAME   the same for a named semaphore
  recv-udp PORT TIMEOUT           print "SOURCE PAYLOAD" of the first datagram
  send-udp HOST PORT PAYLOAD COUNT INTERVAL
  sniff IFACE PORT TIMEOUT        print "DEST PORT PAYLOAD" of the first UDP
                                  frame to PORT seen on IFACE (raw capture)
"""
import ctypes
import errno
import os
import socket
import struct
import sys
import time

O_RDWR, O_CREAT, O_EXCL = os.O_RDWR, os.O_CREAT, os.O_EXCL
ABSENT = 10  # distinct from an interpreter failure's 1

libc = ctypes.CDLL("libc.so.6", use_errno=True)


class MqAttr(ctypes.Structure):
    _fields_ = [("mq_flags", ctypes.c_long), ("mq_maxmsg", ctypes.c_long),
                ("mq_msgsize", ctypes.c_long), ("mq_curmsgs", ctypes.c_long),
                ("pad", ctypes.c_long * 4)]


libc.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.POINTER(MqAttr)]
libc.mq_open.restype = ctypes.c_int
libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
libc.sem_open.restype = ctypes.c_void_p


def fail(what):
    err = ctypes.get_errno()
    print(f"{what}: {errno.errorcode.get(err, err)}", file=sys.stderr)
    return 1


def mq_create(name, maxmsg, msgsize):
    attr = MqAttr(0, int(maxmsg), int(msgsize), 0)
    fd = libc.mq_open(name.encode(), O_RDWR | O_CREAT | O_EXCL, 0o600, ctypes.byref(attr))
    return 0 if fd >= 0 else fail("mq_open")


def mq_exists(name):
    fd = libc.mq_open(name.encode(), O_RDWR, 0, None)
    if fd >= 0:
        return 0
    if ctypes.get_errno() == errno.ENOENT:
        return ABSENT
    fail("mq_open")
    return 2


def mq_unlink(name):
    return 0 if libc.mq_unlink(name.encode()) == 0 else fail("mq_unlink")


def sem_create(name):
    sem = libc.sem_open(name.encode(), O_CREAT | O_EXCL, 0o600, 0)
    return 0 if sem else fail("sem_open")


def sem_exists(name):
    sem = libc.sem_open(name.encode(), 0, 0, 0)
    if sem:
        return 0
    if ctypes.get_errno() == errno.ENOENT:
        return ABSENT
    fail("sem_open")
    return 2


def recv_udp(port, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", int(port)))
    s.settimeout(float(timeout))
    try:
        data, (src, _) = s.recvfrom(2048)
    except socket.timeout:
        return 1
    print(src, data.decode(errors="replace"), flush=True)
    return 0


def send_udp(host, port, payload, count, interval):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    for _ in range(int(count)):
        s.sendto(payload.encode(), (host, int(port)))
        time.sleep(float(interval))
    return 0


def sniff(iface, port, timeout):
    eth_p_all = 0x0003
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(eth_p_all))
    s.bind((iface, 0))
    end = time.monotonic() + float(timeout)
    while (left := end - time.monotonic()) > 0:
        s.settimeout(left)
        try:
            frame = s.recv(65535)
        except socket.timeout:
            break
        if len(frame) < 42 or frame[12:14] != b"\x08\x00":
            continue
        ihl = (frame[14] & 0x0F) * 4
        if frame[23] != socket.IPPROTO_UDP:
            continue
        udp = 14 + ihl
        dport = struct.unpack("!H", frame[udp + 2:udp + 4])[0]
        if dport == int(port):
            dst = socket.inet_ntoa(frame[30:34])
            print(dst, dport, frame[udp + 8:].decode(errors="replace"), flush=True)
            return 0
    return 1


COMMANDS = {"mq-create": mq_create, "mq-exists": mq_exists, "mq-unlink": mq_unlink,
            "sem-create": sem_create,
            "sem-exists": sem_exists, "recv-udp": recv_udp, "send-udp": send_udp,
            "sniff": sniff}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(COMMANDS[sys.argv[1]](*sys.argv[2:]))
