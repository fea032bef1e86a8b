/*
 * Builds messages for the RTSP agent and posts them to its inbox. Each public function refuses bad
 * arguments with -2 before anything is sent, then fills an envelope, adds a payload if the message
 * carries one, and hands it to Post, whose result goes back to the caller. The functions keep no
 * state between calls, so the code itself requires no call order.
 */
#include "clients/Process_if/Process_if.h"

#include "clients/client_msg.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_cmn.h"

#include <cstdio>

using namespace clients;

// PathFits is given no size, so its limit can match the path field of the payload only while these
// constants agree.
static_assert(RTSP_ADDRESS_SIZE == kAddressSize && RTSP_PATH_SIZE == kPathSize);

namespace
{

int Post(const common_msg_s& m) noexcept
{
    return Rtsp_MsgSend(&m, sizeof m, 0);
}

int Notice(std::uint16_t type) noexcept
{
    return Post(NewEnvelope(kProcArbiter, kClassCommand, RTSP_MSG_KIND_NOTICE, type));
}

// Also guards the narrowing to msg_type in SendOnvifControl: 65536 would otherwise turn into 0, a
// valid status.
bool IsStatus(int status) noexcept
{
    return status == RTSP_STATUS_START || status == RTSP_STATUS_END;
}

} // namespace

extern "C" {

int SendRtspProEndMsgReception() noexcept
{
    return Post(NewEnvelope(kProcArbiter, kClassCommand, RTSP_MSG_KIND_EXIT, 0));
}

int SendRtspStartMsgReception() noexcept
{
    // The result is kept before printing; the line appears whatever rc is, so callers must check
    // the return value.
    int rc = Notice(RTSP_MSG_TYPE_OK);
    printf("start message sent\n");
    return rc;
}

int SendRtspStopMsgReception() noexcept
{
    int rc = Notice(RTSP_MSG_TYPE_CANCEL);
    printf("stop message sent\n");
    return rc;
}

int SendRtspVolumeChangeMsgReception() noexcept
{
    int rc = Notice(RTSP_MSG_TYPE_VOLUME_SET);
    printf("volume change message sent\n");
    return rc;
}

int RtspPriCtlSendNotice(int status, const unsigned char* address, int port, int payloadtype,
                         const char* path) noexcept
{
    if (!IsStatus(status) || !address || !path)
        return -2;
    if (!PathFits("RTSP制御", __func__, path))
        return -2;
    rtsp_msgdata_send_start_s p{};
    CopyAddress(p.address, address);
    p.port = port;
    p.payloadtype = payloadtype;
    cmn::CopyText(p.path, sizeof p.path, path);
    // Shares kind and types with the plain start and stop notices; the request class and the
    // payload set it apart. Status 0 becomes type 1, status 1 becomes type 2.
    common_msg_s m =
        NewEnvelope(kProcArbiter, kClassRequest, RTSP_MSG_KIND_NOTICE,
                    status == RTSP_STATUS_START ? RTSP_MSG_TYPE_OK : RTSP_MSG_TYPE_CANCEL);
    PutPayload(m, p);
    return Post(m);
}

int SendStreamdInfo(const Rtsp_msg_setting_file_info_s* info) noexcept
{
    if (!info)
        return -2;
    // The record's texts may fill their fields without a terminator; they are cut to the
    // field size - 1 (4 and 7 characters), as the web bridge already keeps them.
    Rtsp_msg_setting_file_info_s p{};
    cmn::CopyText(p.cPort, sizeof p.cPort, info->cPort);
    cmn::CopyText(p.cPayloadType, sizeof p.cPayloadType, info->cPayloadType);
    common_msg_s m =
        NewEnvelope(kProcArbiter, kClassCommand, RTSP_MSG_KIND_NOTICE, RTSP_MSG_TYPE_CONF_INFO_SET);
    PutPayload(m, p);
    printf("----- SendStreamdInfo -----\n");
    printf("msg size     : %zu\n", sizeof m);
    // Prints the terminated copies, since %s on the caller's fields could read past their end.
    printf("cPort        : %s\n", p.cPort);
    printf("cPayloadType : %s\n", p.cPayloadType);
    printf("---------------------------\n");
    return Post(m);
}

int SendOnvifControl(int status, int onvif_flag) noexcept
{
    if (!IsStatus(status))
        return -2;
    // Here the status itself is the msg_type, 0 or 1, not the 1 or 2 of the notices.
    common_msg_s m = NewEnvelope(kProcArbiter, kClassCommand, RTSP_ONVIF_CONTROL_MSG_KIND,
                                 static_cast<std::uint16_t>(status));
    PutPayload(m, Rtsp_msg_onvif_control_s{onvif_flag});
    return Post(m);
}

} // extern "C"
