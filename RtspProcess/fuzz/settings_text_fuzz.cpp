// libFuzzer entry for the settings notice's port and payload texts (clang
// -fsanitize=fuzzer,address): the first 13 bytes are the two fields as the notice carries them.
#include "RtspProcess/rtsp_settings_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 13)
        return 0;
    char port[5], payload[8];
    std::memcpy(port, data, sizeof port);
    std::memcpy(payload, data + 5, sizeof payload);
    Rtsp_setting_file_info_s info{-1, -1};
    if (RtspParseSettingFileInfo(port, sizeof port, payload, sizeof payload, &info) == 0) {
        if (info.iPort < 1 || info.iPort > 65535 || info.iPayloadType < 0 ||
            info.iPayloadType > 127)
            std::abort();
    } else if (info.iPort != -1 || info.iPayloadType != -1) {
        std::abort(); // a refusal must leave the output alone
    }
    return 0;
}
