// The system-information file: any content is read back bounded, and any record written is
// read back as it was (one line, fifteen columns, whatever its texts hold).
#include "event_control/libNotifyBus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Forces a terminator into the last byte, because the record is filled from raw input and a text
// may have none. Without it the strcmp in ExpectText could run past the array.
template <std::size_t N> void Terminate(char (&text)[N])
{
    text[N - 1] = '\0';
}

template <std::size_t N> void ExpectText(const char (&got)[N], const char (&put)[N])
{
    // An empty text is held as a single space; both read back empty.
    const char* want = std::strcmp(put, " ") == 0 ? "" : put;
    if (std::strcmp(got, want) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (LibNotifyBusInitMaster() != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The low bit of the first byte picks the test and the rest is its payload: 0x03 writes the
    // bytes as the file itself, 0x02 takes them as a record to write and read back.
    if (data[0] & 1) {
        FILE* f = std::fopen(LIB_NOTIFY_BUS_SYSTEM_INFO_FILE, "wb");
        if (!f)
            std::abort();
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
        // The result is ignored, as arbitrary content may be refused; only the reading itself is
        // exercised.
        event_system_info_s got{};
        (void)GetSystemInfo(&got);
        return 0;
    }
    event_system_info_s put{};
    // A short input leaves the remaining fields zero and a long one is cut at the record's size.
    std::memcpy(&put, data + 1, size - 1 < sizeof put ? size - 1 : sizeof put);
    Terminate(put.terminalName);
    Terminate(put.sipCallingAccount);
    Terminate(put.sipBroadcastAccount);
    Terminate(put.ipAddress);
    Terminate(put.macAddress);
    Terminate(put.sipAccount);
    // A record that cannot be written ends the run without a failure; once written, it must read
    // back.
    if (SetSystemInfo(&put) != 0)
        return 0;
    event_system_info_s got{};
    if (GetSystemInfo(&got) != 0)
        __builtin_trap();
    ExpectText(got.terminalName, put.terminalName);
    ExpectText(got.sipCallingAccount, put.sipCallingAccount);
    ExpectText(got.sipBroadcastAccount, put.sipBroadcastAccount);
    ExpectText(got.ipAddress, put.ipAddress);
    ExpectText(got.macAddress, put.macAddress);
    ExpectText(got.sipAccount, put.sipAccount);
    if (got.terminalID != put.terminalID || got.sipCallingState != put.sipCallingState ||
        got.sipBroadcastState != put.sipBroadcastState || got.status != put.status ||
        got.statusPattern != put.statusPattern || got.statusSchedule != put.statusSchedule ||
        got.volumeMax != put.volumeMax || got.volumeAttenuation != put.volumeAttenuation ||
        got.statusMulticast != put.statusMulticast)
        __builtin_trap();
    return 0;
}
