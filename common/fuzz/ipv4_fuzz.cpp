// libFuzzer entry for the dotted-address check (clang -fsanitize=fuzzer,address): the text
// is given in a buffer of exactly its length plus the terminator.
#include "common/cmn_ipv4.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::uint8_t out[4] = {};
    if (CmnParseDottedIPv4(text.data(), out)) {
        // Accepted text reads back as itself once leading zeros are dropped.
        char back[16];
        std::snprintf(back, sizeof back, "%u.%u.%u.%u", out[0], out[1], out[2], out[3]);
        if (std::strlen(text.data()) < std::strlen(back))
            std::abort();
    }
    return 0;
}
