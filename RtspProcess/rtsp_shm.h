// The RTSP agent's shared records: the command ring between its two threads in "/shm_Rtsp"
// and the interface with the outside RTSP server streamd in "/shm_rtsp_ctrl".
#pragma once

#include <cstddef>
#include <type_traits>

extern "C" {

#define RTSP_SHM_NAME "/shm_Rtsp"
#define RTSP_SEM_NAME "/sem_Rtsp"
#define RTSP_CTRL_SHM_NAME "/shm_rtsp_ctrl"
#define RTSP_CTRL_SEM_NAME "/sem_rtsp_ctrl"
// The RTSP thread's wake-up: the main thread posts it for a command, streamd after writing
// event, so that a client's DESCRIBE reaches the arbiter before the stream's first buffer.
#define RTSP_EVENT_SEM_NAME "/sem_rtsp_event"

constexpr int RTSP_COMMAND_SLOTS = 5;

enum RTSP_THREAD_IF_START {
    RTSP_THREAD_IF_START_WAIT = 0,
    RTSP_THREAD_IF_START_OK = 1,
    RTSP_THREAD_IF_START_ERROR = 2,
};

enum D_RTSP_CTRL_COMMAND_RESULT {
    D_RTSP_CTRL_COMMAND_RESULT_NONE = 0,
    D_RTSP_CTRL_COMMAND_RESULT_NG = 1,
    D_RTSP_CTRL_COMMAND_RESULT_OK = 2,
};

enum D_RTSP_CTRL_EVENT {
    D_RTSP_CTRL_EVENT_NONE = 0,
    D_RTSP_CTRL_EVENT_CONF_INFO_SET = 1,
    D_RTSP_CTRL_EVENT_VOLUME_CHANGE = 2,
    D_RTSP_CTRL_EVENT_NOTIFY_EXIT = 3,
    D_RTSP_CTRL_EVENT_NOTIFY_OK = 4,
    D_RTSP_CTRL_EVENT_NOTIFY_CANCEL = 5,
    D_RTSP_CTRL_EVENT_MAX = 6,
};

enum RTSP_SHM_KIND {
    D_RTSP_KIND_APP_IF_START = 0,
    D_RTSP_KIND_COMMAND = 1,
    D_RTSP_KIND_COMMAND_RESULT = 2,
    D_RTSP_KIND_RD_PT = 3,
    D_RTSP_KIND_WR_PT = 4,
    D_RTSP_KIND_THREAD_STATUS = 5, // no use
    D_RTSP_KIND_MAX = 6,
};

enum D_RTSP_CTRL_STATE {
    D_RTSP_ST_INITIALIZE = 0,
    D_RTSP_ST_STANDBY = 1,
    D_RTSP_ST_MAX = 2,
};

struct Rtsp_setting_file_info_s {
    int iPort;
    int iPayloadType;
};

struct shm_Rtsp_s {
    int Rtsp_thread_info_stat_old; // not used
    int Rtsp_thread_info_stat;
    int command[RTSP_COMMAND_SLOTS];
    int command_result[RTSP_COMMAND_SLOTS];
    int command_rd_pt;
    int command_wr_pt;
    Rtsp_setting_file_info_s tSettingFileInfo;
    int volume;
    char cServerIP[24]; // not used
    char cIdentity[8];  // not used
    char cPassword[8];  // not used
};
static_assert(sizeof(shm_Rtsp_s) == 108);
static_assert(offsetof(shm_Rtsp_s, Rtsp_thread_info_stat) == 4);
static_assert(offsetof(shm_Rtsp_s, command) == 8);
static_assert(offsetof(shm_Rtsp_s, command_result) == 28);
static_assert(offsetof(shm_Rtsp_s, command_rd_pt) == 48);
static_assert(offsetof(shm_Rtsp_s, command_wr_pt) == 52);
static_assert(offsetof(shm_Rtsp_s, tSettingFileInfo) == 56);
static_assert(offsetof(shm_Rtsp_s, volume) == 64);
static_assert(offsetof(shm_Rtsp_s, cServerIP) == 68);
static_assert(offsetof(shm_Rtsp_s, cPassword) == 100);
static_assert(std::is_trivially_copyable_v<shm_Rtsp_s> && std::is_standard_layout_v<shm_Rtsp_s>);

// rtsp_command values.
enum rtsp_ctrl_command {
    START_STREAM = 0,
    STOP_STREAM = 1,
    KILL_RTSP_PROCESS = 2,
    VOLUME_CHANGE = 3,
    NONE = 4,
};

// event values.
enum rtsp_ctrl_event {
    DESCRIBE = 0,
    SETUP = 1,
    PLAY = 2,
    PAUSE = 3,
    TEARDOWN = 4,
    AFTER_TEARDOWN = 5,
    RTSP_IDLE = 6,
};

// Six ints in host order; no lock: the agent writes volume before rtsp_command and posts
// "/sem_rtsp_ctrl" after both, streamd writes onvif_flag before event.
struct rtsp_ctrl_shm_s {
    int rtsp_command;
    int rtsp_state;
    int number_of_streams;
    int event;
    int onvif_flag;
    int volume;
};
static_assert(sizeof(rtsp_ctrl_shm_s) == 24);
static_assert(offsetof(rtsp_ctrl_shm_s, event) == 12);
static_assert(offsetof(rtsp_ctrl_shm_s, onvif_flag) == 16);
static_assert(offsetof(rtsp_ctrl_shm_s, volume) == 20);
static_assert(std::is_trivially_copyable_v<rtsp_ctrl_shm_s> &&
              std::is_standard_layout_v<rtsp_ctrl_shm_s>);

} // extern "C"
