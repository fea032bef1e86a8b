/*
 * Posts the arbiter's playback and transmission requests to the receiver's inbox, along with the
 * settings notice and the exit command. Arguments are checked before an envelope is built, so a
 * refusal returns -2 and posts nothing; otherwise the caller gets the transport's result. Calls
 * are independent of each other and keep no state.
 */
#include "clients/rcv_if/rcv_if.h"

#include "clients/client_msg.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_cmn.h"

#include <cstdio>

using namespace clients;

// The shared address copy and path check work with the common sizes, so the payload fields must
// match them.
static_assert(RTPRCV_ADDRESS_SIZE == kAddressSize && RTPRCV_PATH_SIZE == kPathSize);

namespace
{

int Post(const common_msg_s& m) noexcept
{
    return rtprcvMsgSend(&m, sizeof m, 0);
}

bool IsStatus(int status) noexcept
{
    return status == RTPRCV_STATUS_START || status == RTPRCV_STATUS_END;
}

} // namespace

extern "C" {

int RTPPlayStartRequest(int status, const unsigned char* address, int port, int volume,
                        int payloadtype, int delay) noexcept
{
    // Printed before the checks, so a refused call leaves this trace too.
    printf("==================RTPPlayStartRequest in\n");
    if (!IsStatus(status) || !address)
        return -2;
    rtprcv_msgdata_playstart_s p{};
    printf("==================アドレスを設定 in\n");
    CopyAddress(p.address, address);
    printf("==================アドレスを設定 end\n");
    p.port = port;
    p.volume = volume;
    p.payloadtype = payloadtype;
    p.delay = delay;
    // The status is posted unchanged as msg_type, unlike the arbiter's inbox, where one is added.
    common_msg_s m = NewEnvelope(kProcArbiter, kClassRequest, RTPRCV_KIND_PLAY_START,
                                 static_cast<std::uint16_t>(status));
    PutPayload(m, p);
    return Post(m);
}

int RTPSendStartRequest(int status, const unsigned char* address, int port, int payloadtype,
                        const char* path) noexcept
{
    if (!IsStatus(status) || !address || !path)
        return -2;
    // The path is known to be non-null here, which the length check relies on; 108 characters or
    // more are refused rather than cut.
    if (!PathFits("RTP制御", __func__, path))
        return -2;
    rtp_msgdata_send_start_s p{};
    CopyAddress(p.address, address);
    p.port = port;
    p.payloadtype = payloadtype;
    cmn::CopyText(p.path, sizeof p.path, path);
    common_msg_s m = NewEnvelope(kProcArbiter, kClassRequest, RTPRCV_KIND_SEND_START,
                                 static_cast<std::uint16_t>(status));
    PutPayload(m, p);
    return Post(m);
}

int RTPSendUpdateSetting(unsigned int screenId) noexcept
{
    // Screen 0 is refused, as in the matching notice to the arbiter.
    if (screenId == 0)
        return -2;
    common_msg_s m = NewEnvelope(kProcSettings, kClassCommand, RTPRCV_KIND_UPDATE_SETTING, 0);
    PutPayload(m, rtprcv_update_setting_s{screenId});
    return Post(m);
}

int RTPRcvExit() noexcept
{
    return Post(NewEnvelope(kProcNone, kClassCommand, RTPRCV_KIND_EXIT, 0));
}

} // extern "C"
