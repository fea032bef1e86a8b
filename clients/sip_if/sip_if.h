// Client of the SIP agent's inbox "/SIP_IFRecv". Every function returns the transport's result
// (0 queued, -1 inbox missing, 1 send failed) or -2 for an argument it refuses before posting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// Kinds. Enable and disable are posted with the status itself as the kind.
constexpr std::uint32_t SIP_MSG_KIND_DISABLE = 0x00000001;
constexpr std::uint32_t SIP_MSG_KIND_ENABLE = 0x00000002;
constexpr std::uint32_t SIP_MSG_KIND_PRICTL = 0x0100000B;
constexpr std::uint32_t SIP_MSG_KIND_EXIT = 0x01010004;

// msg_type of the enable and disable messages.
constexpr std::uint16_t SIP_MSG_TYPE_CONTROL = 10;
// msg_type of kind SIP_MSG_KIND_PRICTL: the command the agent carries out.
constexpr std::uint16_t SIP_MSG_TYPE_INVITE = 1;
constexpr std::uint16_t SIP_MSG_TYPE_BUSY = 2;
constexpr std::uint16_t SIP_MSG_TYPE_OK = 3;
constexpr std::uint16_t SIP_MSG_TYPE_BYE = 4;
constexpr std::uint16_t SIP_MSG_TYPE_SER_INFO_SET = 6;
constexpr std::uint16_t SIP_MSG_TYPE_CODEC_CHG = 7;
constexpr std::uint16_t SIP_MSG_TYPE_CONFIG_CHANGE = 8;
constexpr std::uint16_t SIP_MSG_TYPE_VOLUME_CHANGE = 9;
constexpr std::uint16_t SIP_MSG_TYPE_TEST = 10;

enum SIP_CTRL_COMMAND : int {
    SIP_CTRL_COMMAND_INVITE = 1,
    SIP_CTRL_COMMAND_BUSY = 2,
    SIP_CTRL_COMMAND_OK = 3,
    SIP_CTRL_COMMAND_BYE = 4,
    SIP_CTRL_COMMAND_CANCEL = 5,
    SIP_CTRL_COMMAND_CONFIG_CHANGE = 6,
    SIP_CTRL_COMMAND_VOLUME_CHANGE = 7,
    SIP_CTRL_COMMAND_MAX = 8,
};

// The audio settings screen (LIB_NOTIFY_BUS_SCREEN_ID_AUDIO); the only screen the agent
// re-reads. Kept here so that the client does not depend on the settings library.
constexpr unsigned int SIP_UPDATE_SCREEN_ID_AUDIO = 12;

// Invitation target: at most 149 characters, so that the agent's 150-byte field keeps its
// terminator.
constexpr int SIP_INVITE_ADDRESS_MAX = 149;

constexpr std::size_t SIP_SERVER_IP_SIZE = 24;
constexpr std::size_t SIP_ACCOUNT_TEXT_SIZE = 32;

struct sip_msg_server_info_s {
    char cServerIP[SIP_SERVER_IP_SIZE];
    char cIdentity[SIP_ACCOUNT_TEXT_SIZE];
    char cPassword[SIP_ACCOUNT_TEXT_SIZE];
    char cAuthenticationID[SIP_ACCOUNT_TEXT_SIZE];
    int iAuthenticationIDFlag;
    char cDisplayName[SIP_ACCOUNT_TEXT_SIZE];
};
static_assert(sizeof(sip_msg_server_info_s) == 156);
static_assert(offsetof(sip_msg_server_info_s, cIdentity) == 24);
static_assert(offsetof(sip_msg_server_info_s, cPassword) == 56);
static_assert(offsetof(sip_msg_server_info_s, cAuthenticationID) == 88);
static_assert(offsetof(sip_msg_server_info_s, iAuthenticationIDFlag) == 120);
static_assert(offsetof(sip_msg_server_info_s, cDisplayName) == 124);
static_assert(std::is_trivially_copyable_v<sip_msg_server_info_s> &&
              std::is_standard_layout_v<sip_msg_server_info_s>);

struct sip_msg_Codec_info_s {
    int iCodecPcmuFlag;
    int iCodecPcmaFlag;
    int iCodecG722Flag;
    int iCodecL16Flag;
};
static_assert(sizeof(sip_msg_Codec_info_s) == 16);
static_assert(offsetof(sip_msg_Codec_info_s, iCodecL16Flag) == 12);
static_assert(std::is_trivially_copyable_v<sip_msg_Codec_info_s> &&
              std::is_standard_layout_v<sip_msg_Codec_info_s>);

struct sip_msg_Test_info_s {
    int iTestState; // -1: none
    int iTestEvent;
};
static_assert(sizeof(sip_msg_Test_info_s) == 8);
static_assert(offsetof(sip_msg_Test_info_s, iTestEvent) == 4);
static_assert(std::is_trivially_copyable_v<sip_msg_Test_info_s> &&
              std::is_standard_layout_v<sip_msg_Test_info_s>);

// Enables (2) or disables (1) the SIP function; the status is posted as the kind.
int SendSIPCONTROLMsgReception(unsigned int status) noexcept;
// A call command (SIP_CTRL_COMMAND) other than the invitation.
int SipPriCtlReception(int command) noexcept;
// Places a call: status SIP_CTRL_COMMAND_INVITE, the target text and its length (<= 149).
int SipPriCtlReceptionInvite(int status, const char* address, int length) noexcept;
// New server and account; texts longer than 23, 31 and 31 characters are refused.
int SipPriCtlSendServerInfo(const char* server, const char* identity,
                            const char* password) noexcept;
// New codec selection.
int SipPriCtlSendCodecInfo(const sip_msg_Codec_info_s* codec) noexcept;
// A settings screen was updated; only the audio screen is forwarded.
int SipPriCtlSendUpdateSetting(unsigned int screenId) noexcept;
// Forces a state and injects an event into the agent's state machine.
int SipPriCtlSendMsgTestInfo(const sip_msg_Test_info_s* test) noexcept;
}
