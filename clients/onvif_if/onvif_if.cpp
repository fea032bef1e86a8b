/*
 * Turns the arbiter's OK or NG status into a reply envelope, posts it to the ONVIF inbox and hands
 * back the transport's result.
 */
#include "clients/onvif_if/onvif_if.h"

#include "clients/client_msg.h"
#include "common/eqpmng_cmn.h"

using namespace clients;

extern "C" {

int OnvifPriCtlReception(int status) noexcept
{
    if (status != ONVIF_STATUS_OK && status != ONVIF_STATUS_NG)
        return -2;
    common_msg_s m = NewEnvelope(kProcArbiter, kClassReply, ONVIF_MSG_KIND_PRICTL_RECEPTION,
                                 status == ONVIF_STATUS_OK ? ONVIF_MSG_TYPE_OK : ONVIF_MSG_TYPE_NG);
    return onvifMsgSend(&m, sizeof m, 0);
}

} // extern "C"
