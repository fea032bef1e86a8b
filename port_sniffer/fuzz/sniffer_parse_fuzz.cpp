// libFuzzer entry for the frame parser (clang -fsanitize=fuzzer,address).
#include "port_sniffer/sniffer_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SnifferFrameView v{};
    (void)SnifferParseFrame(data, size, &v);
    return 0;
}
