#include "clients/sip_if/sip_if.h"

#include "clients/client_msg.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_cmn.h"

#include <cstring>

using namespace clients;

namespace
{

int Post(const common_msg_s& m) noexcept
{
    return sipMsgSend(&m, sizeof m, 0);
}

common_msg_s Command(std::uint16_t msgType) noexcept
{
    return NewEnvelope(kProcArbiter, kClassCommand, SIP_MSG_KIND_PRICTL, msgType);
}

} // namespace

extern "C" {

int SendSIPCONTROLMsgReception(unsigned int status) noexcept
{
    return Post(NewEnvelope(kProcArbiter, kClassCommand, status, SIP_MSG_TYPE_CONTROL));
}

int SipPriCtlReception(int command) noexcept
{
    std::uint16_t type = 0;
    switch (command) {
    case SIP_CTRL_COMMAND_BUSY:
        type = SIP_MSG_TYPE_BUSY;
        break;
    case SIP_CTRL_COMMAND_OK:
        type = SIP_MSG_TYPE_OK;
        break;
    case SIP_CTRL_COMMAND_BYE:
    case SIP_CTRL_COMMAND_CANCEL:
        type = SIP_MSG_TYPE_BYE;
        break;
    case SIP_CTRL_COMMAND_CONFIG_CHANGE:
        type = SIP_MSG_TYPE_CONFIG_CHANGE;
        break;
    case SIP_CTRL_COMMAND_VOLUME_CHANGE:
        type = SIP_MSG_TYPE_VOLUME_CHANGE;
        break;
    default:
        return -2;
    }
    return Post(Command(type));
}

int SipPriCtlReceptionInvite(int status, const char* address, int length) noexcept
{
    if (status != SIP_CTRL_COMMAND_INVITE || !address || length < 0 ||
        length > SIP_INVITE_ADDRESS_MAX)
        return -2;
    // The copy stops at the text's end, so a length longer than the text never reads past it;
    // dat_size is what was copied, which is what the agent takes as the target's length.
    std::size_t n = strnlen(address, static_cast<std::size_t>(length));
    common_msg_s m = Command(SIP_MSG_TYPE_INVITE);
    memcpy(m.data, address, n);
    m.data[n] = '\0';
    m.dat_size = static_cast<std::uint16_t>(n);
    return Post(m);
}

int SipPriCtlSendServerInfo(const char* server, const char* identity, const char* password) noexcept
{
    sip_msg_server_info_s p{};
    // A text that does not fit is refused rather than cut: a shortened identity or password
    // would register a different account without anyone noticing.
    if (!FitsField(server, sizeof p.cServerIP) || !FitsField(identity, sizeof p.cIdentity) ||
        !FitsField(password, sizeof p.cPassword))
        return -2;
    cmn::CopyText(p.cServerIP, sizeof p.cServerIP, server);
    cmn::CopyText(p.cIdentity, sizeof p.cIdentity, identity);
    cmn::CopyText(p.cPassword, sizeof p.cPassword, password);
    common_msg_s m = Command(SIP_MSG_TYPE_SER_INFO_SET);
    PutPayload(m, p);
    return Post(m);
}

int SipPriCtlSendCodecInfo(const sip_msg_Codec_info_s* codec) noexcept
{
    if (!codec)
        return -2;
    common_msg_s m = Command(SIP_MSG_TYPE_CODEC_CHG);
    PutPayload(m, *codec);
    return Post(m);
}

int SipPriCtlSendUpdateSetting(unsigned int screenId) noexcept
{
    if (screenId != SIP_UPDATE_SCREEN_ID_AUDIO)
        return -2;
    return Post(
        NewEnvelope(kProcSettings, kClassCommand, SIP_MSG_KIND_PRICTL, SIP_MSG_TYPE_VOLUME_CHANGE));
}

int SipPriCtlSendMsgTestInfo(const sip_msg_Test_info_s* test) noexcept
{
    if (!test)
        return -2;
    common_msg_s m = Command(SIP_MSG_TYPE_TEST);
    PutPayload(m, *test);
    return Post(m);
}

} // extern "C"
