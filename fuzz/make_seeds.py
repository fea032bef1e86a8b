#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora into fuzz/corpus/<fuzzer>/ (run after a layout change)."""

import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ENVELOPE = 248
HW_ENVELOPE = 1216
SIP_SERVER = 24  # the server-information texts
SIP_TEXT = 32


def msg(kind, mtype=0, payload=b"", size=ENVELOPE, dat_size=0):
    head = struct.pack("<IHHIHH", 0, 1, 0, kind, mtype, dat_size)
    body = head + payload
    return body + b"\0" * (size - len(body))


def ints(*v):
    return struct.pack("<%di" % len(v), *v)


def reception(no, start):
    return ints(no, 3 + no) + bytes([239, 0, 1, no + 1]) + ints(5004, 20, 0, 0)


def rtp_frame(vlan=False):
    rtp = bytes([0x80, 0x00]) + struct.pack(">HII", 1, 160, 0x1234) + b"\xff" * 160
    udp = struct.pack(">HHHH", 40000, 5004, 8 + len(rtp), 0) + rtp
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 16, 17, 0,
                     bytes([192, 168, 10, 1]), bytes([239, 0, 1, 1])) + udp
    tag = struct.pack(">HH", 0x8100, 1) if vlan else b""
    return bytes([1, 0, 0x5E, 0, 1, 1]) + bytes([2, 0, 0, 0, 0, 1]) + tag + b"\x08\x00" + ip


SEEDS = {
    "sniffer_parse_fuzz": {
        "rtp": rtp_frame(),
        "rtp_vlan": rtp_frame(True),
        "cut": rtp_frame()[:40],
    },
    "arbiter_inbox_fuzz": {
        "rtp_start": msg(0x02000005, 0, reception(0, True)),
        "rtp_end": msg(0x02000005, 1, reception(0, False)),
        "rtp_param": msg(0x02000006, 0, reception(2, True)),
        "play_reply": msg(0x04020012, 0, ints(1)),
        "play_pattern": msg(0x0D000002, 1, ints(1, 0, -1, 1, 0)),
        "update_setting": msg(0x0D000005, 0, ints(8)),
        "sip_notify": msg(0x0800000A, 0, ints(1, 2, 0)),
        "onvif": msg(0x10000008, 0, ints(0, 1)),
        "bgm_status": msg(0x0F000001, 0, ints(1, 0)),
        "sip_reg": msg(0x06000001, 0, b"100\0".ljust(32, b"\0") + b"200\0".ljust(32, b"\0") + ints(2, 2)),
        "short": msg(0x02000005)[:20],
        "console_call": msg(0x1500001C, 0, b"sip:3001@192.168.10.1".ljust(150, b"\0"),
                            dat_size=21),
    },
    "event_inbox_fuzz": {
        "play_state": msg(0x01000D01, 0, ints(0, 0, 0, 0, 1)),
        "run_event": msg(0x0E000001, 1, ints(5, -3)),
        "update_setting": msg(0x0E000002, 0, ints(11)),
        "broadcast_end": msg(0x0E000003, 0, ints(1)),
        "led_blink": msg(0x0E000005),
        "hw_edge": msg(0x0D000004, 0, b"CNT_IN_0".ljust(12, b"\0"), HW_ENVELOPE),
        "hw_level": msg(0x0D000003, 0, b"CNT_IN_0".ljust(12, b"\0") + ints(1), HW_ENVELOPE),
        "hw_short": msg(0x0D000004, 0, b"CNT_IN_0", ENVELOPE),
    },
    "eqpmng_inbox_fuzz": {
        "update_network": msg(0x0D000006, 0, ints(10)),
        "update_other": msg(0x0D000006, 0, ints(12)),
        "debug": msg(0xFF000000),
        "restart": msg(0x00010005),
    },
    "player_inbox_fuzz": {
        "play_start": msg(0x00010007, 0, bytes([239, 0, 1, 1]) + ints(5004, 20, 0, 0)),
        "play_stop": msg(0x00010007, 1, bytes([255] * 4) + ints(-1, -1, -1, -1)),
        "bad_codec": msg(0x00010007, 0, bytes([239, 0, 1, 1]) + ints(5004, 20, 96, 0)),
        "update_audio": msg(0x01000006, 0, ints(1)),
        "send_end": msg(0x01010010, 1),
    },
    "sip_inbox_fuzz": {
        "invite": msg(0x0100000B, 1, b"sip:192.168.10.1", dat_size=16),
        "busy": msg(0x0100000B, 2),
        "ok": msg(0x0100000B, 3),
        "bye": msg(0x0100000B, 4),
        "server": msg(0x0100000B, 6, b"10.0.0.1:5070".ljust(SIP_SERVER, b"\0")
                      + b"2001".ljust(SIP_TEXT, b"\0") + b"pw".ljust(SIP_TEXT, b"\0")),
        "codec": msg(0x0100000B, 7, ints(1, 0, 1, 0)),
        "settings": msg(0x0100000B, 8),
        "volume": msg(0x0100000B, 9),
        "test_call": msg(0x0100000B, 10, ints(3, 22)),
        "disable": msg(0x00000001),
        "enable": msg(0x00000002),
    },
    "monitor_inbox_fuzz": {
        "config_change": msg(0x00210001),
    },
    "conf_access_fuzz": {
        "json_port": b"\x00\x09mul_port1{\n    \"mul_port1\": 5004,\n}\n",
        "json_text": b"\x00\x07mul_ip1{\n    \"mul_ip1\": \"239.0.0.1\",\n}\n",
        "read_kv": b"\x01\x05PORT=# c\nPORT = 554\nCODEC=0\n",
        "write_kv": b"\x02\x05PORT=#PORT=1\nPORT = 554\n\nx\n",
    },
    "log_conf_fuzz": {
        "all": b"LOG_OUT=1\nTYPE_USER=1\nTYPE_DEVELOP=1\nLOG_LEVEL1=1\nLOG_LEVEL2=0\nLOG_LEVEL3=1\n",
        "comments": b"# switches\n\nLOG_OUT = 0\nLOG_LEVEL3=2",
    },
    "startup_list_fuzz": {
        "list": b"# daemons\n./prio_arbiter\n./io_event # events\n./mcast_player -x\n\t./x\r\n",
    },
    "model_file_fuzz": {
        "horn": b"Horn, 2, Q\n",
        "af": b"\n\nAF,1,x/y\nHorn,1,Q\n",
        "mass": b"Horn,7,M/2",
    },
    "system_info_fuzz": {
        "file": b"\x01Hall%2CEast,7,100,200,10.0.0.1,02-00-00-00-00-01,2,2,4,0,0,61,-12, ,1",
        "record": b"\x00" + b"Hall,East\nx".ljust(32, b"\0") + struct.pack("<H", 7) + b"100".ljust(32, b"\0")
                  + b"".ljust(32, b"\0") + b"10.0.0.1".ljust(16, b"\0") + b"02-00-00-00-00-01".ljust(18, b"\0")
                  + struct.pack("<7Hh", 2, 2, 4, 1, 0, 61, 0, -12) + b"%41 ".ljust(32, b"\0") + struct.pack("<H", 3),
    },
    "fleet_input_fuzz": {
        "start": b"\x00start pattern 7",
        "end": b"\x00end pattern 100",
        "blink": b"\x00blink LED",
        "near": b"\x00start pattern 007",
        "zones": b"\x00east, floor-2,Hall_B",
        "info": b"\x01Hall%2C 2,17,1001,%202001,192.168.10.50,02:00:00:00:00:32,3,2,4,0,0,100,0,%01x,10",
    },
}

for fuzzer, seeds in SEEDS.items():
    d = os.path.join(HERE, "corpus", fuzzer)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
