#include "clients/pri_if/pri_if.h"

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

// CopyAddress needs arrays of exactly kAddressSize bytes, and PathFits measures against kPathSize,
// so a path it accepts fits the payload field with its terminator only while these sizes agree.
static_assert(PRICTL_ADDRESS_SIZE == kAddressSize && PRICTL_PATH_SIZE == kPathSize);

namespace
{

int Post(const common_msg_s& m) noexcept
{
    return prictlMsgSend(&m, sizeof m, 0);
}

// Used for start/end as well as OK/NG, because both pairs are coded 0 and 1.
bool IsStatus(int status) noexcept
{
    return status == 0 || status == 1;
}

// msg_type of the arbiter's inbox: the caller's status (or state) plus one.
std::uint16_t PlusOne(int value) noexcept
{
    // Callers check the range first, so the cast loses nothing: status 0 becomes 1, and the
    // highest call state, 8, becomes 9.
    return static_cast<std::uint16_t>(value + 1);
}

// Common path of the messages that carry no payload: the whole answer is in msg_type, 1 for OK and
// 2 for NG. The class is a parameter because the RTSP send result goes out as a command while the
// others are replies.
int Reply(std::uint16_t proc, std::uint16_t sndType, std::uint32_t kind, int status) noexcept
{
    if (!IsStatus(status))
        return -2;
    return Post(NewEnvelope(proc, sndType, kind, PlusOne(status)));
}

// Fills the payload shared by the reception notice and the parameter change. The address is read
// without a null check, so callers must test it before calling.
prictl_msgdata_reception_s Reception(int no, int priority, const unsigned char* address, int port,
                                     int volume, int payloadtype, int delay) noexcept
{
    prictl_msgdata_reception_s p{};
    p.no = no;
    p.priority = priority;
    CopyAddress(p.address, address);
    p.port = port;
    p.volume = volume;
    p.payloadtype = payloadtype;
    p.delay = delay;
    return p;
}

// Shared by the multicast and RTSP transmission requests, which differ only in sender and kind. A
// stop needs an address and a path just as a start does. The func argument is the public
// function's name, so a path error is printed under the name the caller used.
int SendStart(const char* func, std::uint16_t proc, std::uint32_t kind, int status,
              const unsigned char* address, int port, int payloadtype, const char* path) noexcept
{
    if (!IsStatus(status) || !address || !path)
        return -2;
    // Must follow the null check, because PathFits takes the length at once. A path of 107
    // characters passes; one of 108 is printed and refused, so the copy below never has to shorten
    // it.
    if (!PathFits("優先制御", func, path))
        return -2;
    prictl_msgdata_send_start_s p{};
    CopyAddress(p.address, address);
    p.port = port;
    p.payloadtype = payloadtype;
    cmn::CopyText(p.path, sizeof p.path, path);
    common_msg_s m = NewEnvelope(proc, kClassCommand, kind, PlusOne(status));
    PutPayload(m, p);
    return Post(m);
}

} // namespace

extern "C" {

int PriCtlRTPReception(int status, int no, int priority, const unsigned char* address, int port,
                       int volume, int payloadtype, int delay) noexcept
{
    if (!IsStatus(status) || !address)
        return -2;
    common_msg_s m =
        NewEnvelope(kProcSniffer, kClassCommand, PRICTL_MSG_KIND_RTP_RECEPTION, PlusOne(status));
    PutPayload(m, Reception(no, priority, address, port, volume, payloadtype, delay));
    return Post(m);
}

int PriCtlRTPChgParameter(int no, int priority, const unsigned char* address, int port, int volume,
                          int payloadtype, int delay) noexcept
{
    // The only check: four octets must be there to copy.
    if (!address)
        return -2;
    // The message type stays 0 since there is no start or end to tell apart; the kind alone
    // identifies the change.
    common_msg_s m = NewEnvelope(kProcNone, kClassCommand, PRICTL_MSG_KIND_RTP_CHG_PARAMETER, 0);
    PutPayload(m, Reception(no, priority, address, port, volume, payloadtype, delay));
    return Post(m);
}

int PriCtlONVIFReception(int status, int onvif_flag) noexcept
{
    if (!IsStatus(status))
        return -2;
    // Only the status is checked; onvif_flag travels in the payload as given.
    common_msg_s m = NewEnvelope(kProcOnvifNotice, kClassCommand, PRICTL_MSG_KIND_ONVIF_RECEPTION,
                                 PlusOne(status));
    PutPayload(m, prictl_msgdata_onvif_control_s{onvif_flag});
    return Post(m);
}

int PriCtlRTPSend(int status, const unsigned char* address, int port, int payloadtype,
                  const char* path) noexcept
{
    return SendStart(__func__, kProcNone, PRICTL_MSG_KIND_RTP_SEND, status, address, port,
                     payloadtype, path);
}

int PriCtlRTSPSend(int status, const unsigned char* address, int port, int payloadtype,
                   const char* path) noexcept
{
    return SendStart(__func__, kProcRtsp, PRICTL_MSG_KIND_RTSP_SEND, status, address, port,
                     payloadtype, path);
}

int PriCtlPlayReply(int status) noexcept
{
    return Reply(kProcPlayer, kClassReply, PRICTL_MSG_KIND_PLAY_REPLY, status);
}

int PriCtlSendReply(int status) noexcept
{
    return Reply(kProcPlayer, kClassReply, PRICTL_MSG_KIND_SEND_REPLY, status);
}

int PriCtlRTSPSendResult(int status) noexcept
{
    return Reply(kProcRtsp, kClassCommand, PRICTL_MSG_KIND_RTSP_SEND_RESULT, status);
}

int PriCtlRTSPSendReply(int status) noexcept
{
    return Reply(kProcRtsp, kClassReply, PRICTL_MSG_KIND_RTSP_SEND_REPLY, status);
}

int SipCtlResp(int type) noexcept
{
    // Here type is a status as well: 0 or 1 is accepted, anything else gives -2.
    return Reply(kProcSip, kClassReply, PRICTL_MSG_KIND_SIP_CTL_RESP, type);
}

int SipCtlRespFor(int type, int command) noexcept
{
    if (!IsStatus(type))
        return -2;
    common_msg_s m =
        NewEnvelope(kProcSip, kClassReply, PRICTL_MSG_KIND_SIP_CTL_RESP, PlusOne(type));
    PutPayload(m, prictl_msgdata_sip_ctl_resp_s{command});
    return Post(m);
}

int SipStateNotify(int type, int sip_flag) noexcept
{
    // Accepts the contiguous range 0 to 8, so a state added after PRICTL_SIP_STAT_END is refused
    // until this bound moves with it.
    if (type < PRICTL_SIP_STAT_INVITE || type > PRICTL_SIP_STAT_END)
        return -2;
    // Only an invite is traced; every accepted state is posted the same way.
    if (type == PRICTL_SIP_STAT_INVITE) {
        printf("SipStateNotify：PRICTL_SIP_STAT_INVITE\n");
        printf("SipStateNotify：sip_flag[%d]\n", sip_flag);
    }
    common_msg_s m =
        NewEnvelope(kProcSip, kClassCommand, PRICTL_MSG_KIND_SIP_STATE_NOTIFY, PlusOne(type));
    PutPayload(m, prictl_msgdata_sip_state_s{sip_flag});
    return Post(m);
}

int SipCtlStart(int type, const unsigned char* address, int payload_type, int auto_accept) noexcept
{
    // The address is required for every control type, including stop and busy, because its four
    // octets are always copied into the payload.
    if (type < PRICTL_SIP_CTRL_START || type > PRICTL_SIP_CTRL_AUTO_ACCEPT || !address)
        return -2;
    prictl_msgdata_sip_ctrl_s p{};
    CopyAddress(p.address, address);
    p.payloadtype = payload_type;
    p.auto_accept = auto_accept;
    common_msg_s m =
        NewEnvelope(kProcNone, kClassCommand, PRICTL_MSG_KIND_SIP_CTL_START, PlusOne(type));
    PutPayload(m, p);
    return Post(m);
}

int PriCtlSipCall(const char* target) noexcept
{
    if (!target)
        return -2;
    std::size_t n = strnlen(target, PRICTL_SIP_CALL_TARGET_SIZE);
    // A cut target would call somebody else.
    if (n == 0 || n >= PRICTL_SIP_CALL_TARGET_SIZE)
        return -2;
    prictl_msgdata_sip_call_s p{};
    std::memcpy(p.target, target, n);
    common_msg_s m = NewEnvelope(kProcNone, kClassCommand, PRICTL_MSG_KIND_SIP_CALL, 0);
    PutPayload(m, p);
    m.dat_size = static_cast<std::uint16_t>(n);
    return Post(m);
}

int PriCtlPlayControl(unsigned int broadcast_type, unsigned int pattern, unsigned int schedule,
                      int level_type, int level_state, int type, int digitalGain) noexcept
{
    // Only start (1) and end (2) mean anything to the arbiter; other types are refused here.
    if (type != 1 && type != 2)
        return -2;
    // Ties the level to the action: state 1 cannot go with an end, nor state 0 with a start. Any
    // other state, such as the -1 used for ending a whole broadcast type, passes with both
    // actions.
    if ((level_state == 1 && type == 2) || (level_state == 0 && type == 1))
        return -2;
    prictl_msgdata_play_control_s p{};
    p.broadcast_type = broadcast_type;
    p.pattern = pattern;
    p.schedule = schedule;
    p.level_type = level_type;
    p.level_state = level_state;
    p.digitalGain = digitalGain;
    // The type is already 1 or 2 and is posted as it is; adding one, as for the status arguments,
    // would turn a start into an end.
    common_msg_s m = NewEnvelope(kProcPlayer, kClassCommand, PRICTL_MSG_KIND_PLAY_CONTROL,
                                 static_cast<std::uint16_t>(type));
    PutPayload(m, p);
    return Post(m);
}

int PriCtlStartPlayPattern(unsigned int pattern, unsigned int schedule, int level_type,
                           int level_state, int digitalGain) noexcept
{
    // The level rule still applies, so level_state 0 makes this return -2.
    return PriCtlPlayControl(PRICTL_BROADCAST_TYPE_UNSPECIFIED, pattern, schedule, level_type,
                             level_state, 1, digitalGain);
}

int PriCtlEndPlayPattern(unsigned int pattern, unsigned int schedule, int level_type,
                         int level_state, int digitalGain) noexcept
{
    // The counterpart with type 2: level_state 1 is refused here.
    return PriCtlPlayControl(PRICTL_BROADCAST_TYPE_UNSPECIFIED, pattern, schedule, level_type,
                             level_state, 2, digitalGain);
}

int PriCtlBroadcastEnd(unsigned int broadcast_type) noexcept
{
    // Pattern and schedule are 0 and both level values are -1, so no level is named and the level
    // check lets the end through.
    return PriCtlPlayControl(broadcast_type, 0, 0, -1, -1, 2, 0);
}

int SendUpdateSettingToPrictl(unsigned int screenId) noexcept
{
    if (screenId == 0)
        return -2;
    common_msg_s m = NewEnvelope(kProcSettings, kClassCommand, PRICTL_MSG_KIND_UPDATE_SETTING, 0);
    PutPayload(m, prictl_update_setting_s{screenId});
    return Post(m);
}

int PriCtlNotifyBgmStatus(int type, unsigned int patternNo, unsigned int scheduleNo) noexcept
{
    // The arbiter judges the type; here only a type that msg_type cannot hold is refused.
    if (type < 0 || type > UINT16_MAX)
        return -2;
    // The type goes out unshifted, so 0 stays 0. Without the range check above, 65536 would wrap
    // to 0 in the cast and look like that type.
    common_msg_s m = NewEnvelope(kProcPlayer, kClassCommand, PRICTL_MSG_KIND_NOTIFY_BGM_STATUS,
                                 static_cast<std::uint16_t>(type));
    PutPayload(m, prictl_msgdata_notify_bgm_status_s{patternNo, scheduleNo});
    return Post(m);
}

int SipRegInfoNotify(unsigned int sip_flag, const char* sipAccount, unsigned int sipState) noexcept
{
    // Flag and state are range-checked, but the account's length is not: an overlong account is
    // shortened, whereas the connect notice refuses it.
    if (sip_flag > 1 || sipState < PRICTL_SIP_REG_STATE_BLANK ||
        sipState > PRICTL_SIP_REG_STATE_REGISTRATION_FAILED || !sipAccount)
        return -2;
    prictl_msg_sip_reg_info_s p{};
    p.sipFlag = sip_flag;
    cmn::CopyText(p.sipAccount, sizeof p.sipAccount, sipAccount);
    p.sipState = sipState;
    common_msg_s m = NewEnvelope(kProcSip, kClassCommand, PRICTL_MSG_KIND_SIP_REG_INFO, 0);
    PutPayload(m, p);
    return Post(m);
}

int SipConnectInfomationNotify(const char* account) noexcept
{
    // Declared before the check because its field size supplies the limit. A null account or one
    // of 32 characters is refused; an empty one is accepted.
    prictl_msgdata_sip_connect_info_s p{};
    if (!FitsField(account, sizeof p.sipConnectedAccount))
        return -2;
    cmn::CopyText(p.sipConnectedAccount, sizeof p.sipConnectedAccount, account);
    common_msg_s m = NewEnvelope(kProcSip, kClassCommand, PRICTL_MSG_KIND_SIP_CONNECT_INFO, 0);
    PutPayload(m, p);
    return Post(m);
}

int PriCtlDebug() noexcept
{
    int rc = Post(NewEnvelope(kProcNone, kClassCommand, PRICTL_MSG_KIND_DEBUG, 0));
    if (rc != 0)
        printf("<%s>prictlMsgSend error[%d]\n", __func__, rc);
    return rc;
}

int PriCtlRTPExit() noexcept
{
    return Post(NewEnvelope(kProcNone, kClassCommand, PRICTL_MSG_KIND_EXIT, 0));
}

pri_shm_s* PriCtlShmOpen(const char* name) noexcept
{
    return CmnOpenSegment(name, sizeof(pri_shm_s), true, __func__).release_as<pri_shm_s>();
}

} // extern "C"
