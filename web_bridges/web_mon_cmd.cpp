// web_mon_cmd FLAG ADDRESS PORT VOLUME PAYLOAD DELAY: tells the multicast monitor that the
// multicast settings changed. web_mon_cmd LoadSetting prints the fixed test channel.
#include "web_bridges/bridges.h"

#include "clients/mon_if/mon_if.h"
#include "web_bridges/bridge_common.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace bridge
{
// Address and volume are the only arguments that can be refused, and both are checked before the
// parameters are logged or sent. The others go through ToInt, which cannot fail: text that is no
// number is sent as 0.
int WebMonHandle(BridgeLog& log, int argc, char** argv) noexcept
{
    if (argc >= 7) {
        unsigned char addr[4] = {};
        int flag = ToInt(argv[1]);
        if (!ConvertAddrress(argv[2], addr)) {
            log.Write("ADDRESS ERR :%s \n", argv[2]);
            return kResultRefused;
        }
        int port = ToInt(argv[3]);
        int volume = 0;
        // The volume is sent in thousandths: 0.5 becomes 500.
        if (!ScaledVolume(argv[4], volume)) {
            log.Write("VOLUME ERR :%s \n", argv[4]);
            return kResultRefused;
        }
        int payload = ToInt(argv[5]);
        int delay = ToInt(argv[6]);
        log.Write("PARAM RTP_FLAG:%d \n", flag);
        log.Write("      ADDRESS :[%d][%d][%d][%d] \n", addr[0], addr[1], addr[2], addr[3]);
        log.Write("      PORT:%d \n", port);
        log.Write("      VOLUME:%d \n", volume);
        log.Write("      PAYLOAD:%d \n", payload);
        log.Write("      DELAY:%d \n", delay);
        log.Write("\n");
        int ret = ConfigSettingChg(
            0, static_cast<std::uint32_t>(flag), addr, static_cast<std::uint32_t>(port),
            static_cast<std::uint32_t>(volume), static_cast<std::uint32_t>(payload),
            static_cast<std::uint32_t>(delay));
        log.Write("Call ConfigSettingChg ret:%d \n", ret);
        return ret;
    }
    // Reached only with fewer than seven entries; in a longer command line the word LoadSetting
    // would be read as flag 0.
    if (argc >= 2 && strcmp(argv[1], "LoadSetting") == 0) {
        log.Write("LOAD SETTING:%s \n", argv[1]);
        // One value per line in the order of the command's arguments, the volume as an unscaled
        // decimal. Nothing is sent, so the 0 returned here means only that the values were
        // printed.
        printf("1\n239.0.0.1\n5004\n0.003\n11\n0\n");
        return 0;
    }
    log.Write("ARG NUM ERR :%d \n", argc);
    return kResultUsage;
}

} // namespace bridge
