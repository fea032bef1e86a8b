"""The web server's use of libNotifyBus: load it with ctypes, post a real-time event and read
the system information. Prints one key=value line per result; argv[1] is the library."""
import ctypes
import sys


class SystemInfo(ctypes.Structure):
    _fields_ = [
        ("terminalName", ctypes.c_char * 32),
        ("terminalID", ctypes.c_uint16),
        ("sipCallingAccount", ctypes.c_char * 32),
        ("sipBroadcastAccount", ctypes.c_char * 32),
        ("ipAddress", ctypes.c_char * 16),
        ("macAddress", ctypes.c_char * 18),
        ("sipCallingState", ctypes.c_uint16),
        ("sipBroadcastState", ctypes.c_uint16),
        ("status", ctypes.c_uint16),
        ("statusPattern", ctypes.c_uint16),
        ("statusSchedule", ctypes.c_uint16),
        ("volumeMax", ctypes.c_uint16),
        ("volumeAttenuation", ctypes.c_int16),
        ("sipAccount", ctypes.c_char * 32),
        ("statusMulticast", ctypes.c_uint16),
    ]


def main():
    lib = ctypes.CDLL(sys.argv[1])
    lib.SendStartRealTimeEvent.argtypes = [ctypes.c_uint32, ctypes.c_int32]
    lib.GetSystemInfo.argtypes = [ctypes.POINTER(SystemInfo)]
    print(f"sizeof={ctypes.sizeof(SystemInfo)}")
    print(f"start={lib.SendStartRealTimeEvent(5, -3)}")
    print(f"refused={lib.SendStartRealTimeEvent(0, -3)}")
    print(f"init={lib.LibNotifyBusInitSlave()}")
    info = SystemInfo()
    print(f"get={lib.GetSystemInfo(ctypes.byref(info))}")
    for name, _ in SystemInfo._fields_:
        value = getattr(info, name)
        if isinstance(value, bytes):
            value = value.decode()
        print(f"{name}={value}")
    print(f"deinit={lib.LibNotifyBusDeInit()}")
    for symbol in ("LOG_OUT", "eventMsgSend"):
        print(f"{symbol}={'exported' if hasattr(lib, symbol) else 'not exported'}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
