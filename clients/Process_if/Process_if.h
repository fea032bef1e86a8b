// Client of the RTSP agent's inbox "/RTSP_IFRecv". Every function returns the transport's
// result (0 queued, -1 inbox missing, 1 send failed) or -2 for a refused argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

enum RTSP_MSG_KIND : std::uint32_t {
    RTSP_MSG_KIND_EXIT = 0x01010000,
    RTSP_MSG_KIND_NOTICE = 0x01010001,
    RTSP_MSG_KIND_END_CONTROL = 0x01010002, // never sent
    RTSP_MSG_KIND_MAX = 0x01010003,
};

// msg_type of a notice.
enum RTSP_MSG_TYPE : std::uint16_t {
    RTSP_MSG_TYPE_NON = 0,
    RTSP_MSG_TYPE_OK = 1,
    RTSP_MSG_TYPE_CANCEL = 2,
    RTSP_MSG_TYPE_CONF_INFO_SET = 3,
    RTSP_MSG_TYPE_VOLUME_SET = 4,
    RTSP_MSG_TYPE_MAX = 5,
};

// The arbiter's ONVIF control kind (resume 0, end 1): the agent takes it as a start or stop notice.
constexpr std::uint32_t RTSP_ONVIF_CONTROL_MSG_KIND = 0x01010020;

constexpr int RTSP_CTRL_ONVIF_FLAG_OBSRV = 0;
constexpr int RTSP_CTRL_ONVIF_FLAG_BCKCHNL = 1;

constexpr int RTSP_STATUS_START = 0;
constexpr int RTSP_STATUS_END = 1;

constexpr std::size_t RTSP_ADDRESS_SIZE = 4;
constexpr std::size_t RTSP_PATH_SIZE = 108;
constexpr std::size_t RTSP_PORT_TEXT_SIZE = 5;
constexpr std::size_t RTSP_PAYLOAD_TEXT_SIZE = 8;

struct rtsp_msgdata_send_start_s {
    unsigned char address[RTSP_ADDRESS_SIZE];
    int port;
    int payloadtype;
    char path[RTSP_PATH_SIZE];
};
static_assert(sizeof(rtsp_msgdata_send_start_s) == 120);
static_assert(offsetof(rtsp_msgdata_send_start_s, port) == 4);
static_assert(offsetof(rtsp_msgdata_send_start_s, path) == 12);
static_assert(std::is_trivially_copyable_v<rtsp_msgdata_send_start_s> &&
              std::is_standard_layout_v<rtsp_msgdata_send_start_s>);

// The RTSP server's settings as decimal texts, no padding.
struct Rtsp_msg_setting_file_info_s {
    char cPort[RTSP_PORT_TEXT_SIZE];
    char cPayloadType[RTSP_PAYLOAD_TEXT_SIZE];
};
static_assert(sizeof(Rtsp_msg_setting_file_info_s) == 13);
static_assert(offsetof(Rtsp_msg_setting_file_info_s, cPayloadType) == 5);
static_assert(std::is_trivially_copyable_v<Rtsp_msg_setting_file_info_s> &&
              std::is_standard_layout_v<Rtsp_msg_setting_file_info_s>);

struct Rtsp_msg_onvif_control_s {
    int onvif_flag;
};
static_assert(sizeof(Rtsp_msg_onvif_control_s) == 4);
static_assert(std::is_trivially_copyable_v<Rtsp_msg_onvif_control_s>);

// Ends the agent's receive loop.
int SendRtspProEndMsgReception() noexcept;
// ONVIF audio may play / must stop; each prints a line after posting.
int SendRtspStartMsgReception() noexcept;
int SendRtspStopMsgReception() noexcept;
// Re-read the volume; prints a line after posting.
int SendRtspVolumeChangeMsgReception() noexcept;
// RTSP sending start (0) or stop (1) with the stream data; path at most 107 characters.
int RtspPriCtlSendNotice(int status, const unsigned char* address, int port, int payloadtype,
                         const char* path) noexcept;
// New server settings (port and payload-type texts); prints them.
int SendStreamdInfo(const Rtsp_msg_setting_file_info_s* info) noexcept;
// ONVIF control of the arbiter: status 0 or 1 becomes msg_type.
int SendOnvifControl(int status, int onvif_flag) noexcept;
}
