// libFuzzer entry for the bridges' argument parsers (clang -fsanitize=fuzzer,address): any
// text is parsed without reading past its end, and an accepted address reads back the same.
#include "web_bridges/bridge_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str();
    unsigned char octets[4] = {};
    if (bridge::ConvertAddrress(c, octets)) {
        char again[16];
        snprintf(again, sizeof again, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
        unsigned char back[4] = {};
        if (!bridge::ConvertAddrress(again, back) || back[0] != octets[0] || back[1] != octets[1] ||
            back[2] != octets[2] || back[3] != octets[3])
            abort();
    }
    int volume = 0;
    (void)bridge::ScaledVolume(c, volume);
    (void)bridge::ToInt(c);
    return 0;
}
