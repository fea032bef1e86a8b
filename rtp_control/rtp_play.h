// The player's operations: switching a channel's sound on and off through the firewall,
// the attention beep, the channel pipelines, transmissions and the settings update.
#pragma once

#include "common/eqpmng_cmn.h"
#include "settings/ConfigMulticastData.h"

#include <cstddef>
#include <sys/types.h>

struct RtpCtrlProcessSetting_s;

extern "C" {

enum payloadtype : int {
    PT0_PCMU = 0,
    PT8_PCMA = 8,
    PT9_G722 = 9,
    PT10_L16 = 10,
    PT11_L16 = 11,
    PT96_L16 = 96,
};

enum codecname : int {
    CODEC_NONE = -1,
    L16_PT11 = 0,
    L16_PT10 = 1,
    L16_DYNAMIC = 2,
    G722 = 3,
    PCMA = 4,
    PCMU = 5,
};

struct rtpcodec {
    payloadtype payload;
    codecname cname;
    int clkrate;
    int channel;
};

enum rtpplayret : int {
    RTP_SUCCESS = 0,
    RTP_FAILURE = 1,
};

constexpr std::size_t RTP_ADDR_TEXT_SIZE = 16;
constexpr std::size_t RTP_PATH_TEXT_SIZE = 256;

#define RTP_GST_REGISTRY "/etc/qel/audio/gst-registry.bin"
#define RTP_PIPELINE_STARTUP "/etc/qel/init/gstreamer_startup.py"
#define RTP_PIPELINE_RESTART "/etc/qel/init/gstreamer_restart.py"
#define RTP_SCRIPT_DIR "/home/root/QEL_R8KM/Application/audioshell"
#define RTP_BEEP_SCRIPT "play_wav.sh"
#define RTP_BEEP_DIR "/home/root/audio/beep"
#define RTP_SEND_PID_FILE "/tmp/pid_send.txt"
#define RTP_MCAST_VOLUME_FILE "/mnt/data/config/multicast_volume.conf"

// The player's only memory: the channel last switched on and the running sender.
struct RtpPlayState_s {
    char maddr_rtpplay[RTP_ADDR_TEXT_SIZE];
    int mport_rtpplay;
    pid_t pid_rtpsend;
    unsigned long long send_starttime; // of pid_rtpsend, so a recycled id is never signalled
};
RtpPlayState_s* RtpGetPlayState() noexcept;
// Forgets the remembered play target.
void RtpClearPlayTarget() noexcept;

// True for a plain dotted IPv4 address "a.b.c.d" (each 0 ... 255, no sign, no spaces).
bool RtpIsDottedIPv4(const char* text) noexcept;
// Four octets as "%d.%d.%d.%d"; out holds RTP_ADDR_TEXT_SIZE bytes.
void RtpAddressText(const unsigned char* octets, char* out) noexcept;
// Runs argv[0] (found on PATH) with argv, no shell, output discarded, and waits for it.
// Returns the exit status, or -1 when it could not be run or ended by a signal.
int RtpRunCommand(const char* const* argv) noexcept;
// The same in two halves: the child's id (-1 when fork failed), then its exit status.
pid_t RtpSpawnCommand(const char* const* argv) noexcept;
int RtpWaitCommand(pid_t pid) noexcept;

// 0 with the record filled, or 1 for a payload type outside the table (record untouched).
int initRtpcodec(rtpcodec* codec, int payload) noexcept;
// Volume from the multicast volume file (0 ... 10; 2.0 without the file); logged only.
double RtpReadMulticastVolume(const char* path) noexcept;

// Switches one channel on: beep, close the channel switched on before if it differs, open
// this one, remember it.
rtpplayret startRtpPlay(const char* addr, int port, const rtpcodec* codec, double volume, int delay,
                        int* mport, char* maddr) noexcept;
// Switches a channel off; an empty target closes nothing. Always succeeds.
rtpplayret stopRtpPlaySend(int port, const char* addr) noexcept;
int startBeep(const char* addr, int port) noexcept;
// File of a beep selection; out is left empty for a selection without a file.
int getBeepFilename(const char* sel, char* out, std::size_t outSize) noexcept;
rtpplayret startRtpSend(const char* path, const char* addr, int port, int payload, codecname cname,
                        int clkrate, int channel, pid_t* pid) noexcept;
// Ends the sender the player started, if it still runs; success once it has ended.
rtpplayret stopRtpSend() noexcept;
// The number on the last line of the file, or -1.
int getpid_file(const char* path) noexcept;

// Firewall: a DROP rule for the group and port closes a channel.
void RtpCloseChannel(const char* addr, int port) noexcept;
void RtpOpenChannel(const char* addr, int port) noexcept;
// The senders' guard, apart from the channel rules: a channel that lists its senders takes
// packets to its group and port only from them, open or closed; a refused list takes none.
// Rewritten in one firewall transaction when the lists, groups or ports changed. 0 or -1.
int RtpApplySenderGuards(const RtpCtrlProcessSetting_s* s) noexcept;

// Linear gain of an input volume in decibels.
double RtpGainOfDb(int db) noexcept;
// Closes every channel that has a group and starts its pipeline.
void RtpStartAllPipelines() noexcept;
// Starts the pipelines of the channels n with which[n] (1 ... 10) side by side with `script`
// and returns once every one has returned.
void RtpStartPipelines(const char* script, const bool* which) noexcept;
// Whether channel ch's pipeline must be restarted: its group, port or codec changed.
bool RtpPipelineDiffers(const MULTICAST_DATA* held, const MULTICAST_DATA* fresh, int ch) noexcept;

int rtprcvUpdateSetting(const common_msg_s* msg) noexcept;
int SendUpdateSettingToMe(unsigned int screenId) noexcept;
}

static_assert(PT0_PCMU == 0 && PT8_PCMA == 8 && PT9_G722 == 9 && PT10_L16 == 10 && PT11_L16 == 11 &&
              PT96_L16 == 96);
static_assert(L16_PT11 == 0 && L16_PT10 == 1 && L16_DYNAMIC == 2 && G722 == 3 && PCMA == 4 &&
              PCMU == 5);
static_assert(RTP_SUCCESS == 0 && RTP_FAILURE == 1);
