#include "clients/mon_if/mon_if.h"

#include "clients/client_msg.h"
#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace clients;

// CopyAddress accepts only an array of exactly kAddressSize bytes, so the two constants must
// change together.
static_assert(RTPMON_ADDRESS_SIZE == kAddressSize);

namespace
{

int Post(const common_msg_s& m) noexcept
{
    return rtpmonMsgSend(&m, sizeof m, 0);
}

} // namespace

extern "C" {

int ConfigSettingChg(int type, std::uint32_t rtp_flg, const unsigned char* address,
                     std::uint32_t port, std::uint32_t volume, std::uint32_t payload_type,
                     std::uint32_t delay) noexcept
{
    // The values are passed on unchecked; only what the envelope cannot carry is refused:
    // a missing address or a type outside msg_type's range.
    if (!address || type < 0 || type > UINT16_MAX)
        return -2;
    rtpmon_msg_configchg_s p{};
    p.rtp_flg = rtp_flg;
    CopyAddress(p.address, address);
    p.port = port;
    p.volume = volume;
    p.payloadtype = payload_type;
    p.delay = delay;
    common_msg_s m = NewEnvelope(kProcNone, kClassCommand, RTPMON_MSG_KIND_CONFIGCHG,
                                 static_cast<std::uint16_t>(type));
    m.dat_size = sizeof p;
    PutPayload(m, p);
    return Post(m);
}

int RTPMonExit() noexcept
{
    return Post(NewEnvelope(kProcNone, kClassCommand, RTPMON_KIND_EXIT, 0));
}

rtp_monitor_shm_s* GetShmAdrRtpMon(const char* name) noexcept
{
    return CmnOpenSegment(name, sizeof(rtp_monitor_shm_s), true, __func__)
        .release_as<rtp_monitor_shm_s>();
}

} // extern "C"
