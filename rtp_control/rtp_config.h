// The player's settings: the audio screen (input volumes) and the multicast screen
// (channel addresses, ports and codecs), loaded through the settings modules.
#pragma once

#include "settings/ConfigAudioData.h"
#include "settings/ConfigMulticastData.h"

#include <type_traits>

extern "C" {

struct RtpCtrlProcessSetting_s {
    AUDIO_DATA audioScreen;
    MULTICAST_DATA multicastScreen;
    // The channels' allowed senders; a list that could not be read or was refused by the
    // settings is marked, and its channel then takes no sender at all.
    MULTICAST_SENDERS multicastSenders;
    bool sendersRefused[MULTICAST_CHANNELS];
};
static_assert(std::is_trivially_copyable_v<RtpCtrlProcessSetting_s> &&
              std::is_standard_layout_v<RtpCtrlProcessSetting_s>);

// Labels of every screen; 0 or -1.
int InitSettingRtpCtrlProcess() noexcept;
// The process's one settings record.
RtpCtrlProcessSetting_s* GetRtpCtrlProcessSetting() noexcept;
// Audio screen, then multicast screen, into the held record; stops at the first failure.
int LoadMasterSettingRtpCtrlProcess() noexcept;
// Reloads the audio (12) or multicast (15) screen; any other id fails. 0 or -1.
int LoadSettingRtpCtrlProcess(unsigned int screenId) noexcept;
// One screen into *out (unchanged on failure); rejected labels raise the failure flag.
int LoadMasterSettingAudio(AUDIO_DATA* out) noexcept;
int LoadMasterSettingMulticastData(MULTICAST_DATA* out) noexcept;
// The allowed senders into the held record; a failed read marks every list refused. 0 or -1.
int LoadMasterSettingMulticastSenders() noexcept;
int LoadReferenceRtpCtrlSetting() noexcept;
// Whether channel ch's input volume on a fresh read differs from the held one; -1 when the
// read fails (flag false) or ch is outside 1 ... 10.
int DiffAudioData(int ch, bool* differs) noexcept;
// Channel ch's (1 ... 10) input volume in decibels from an audio record.
int RtpInputVolume(const AUDIO_DATA* audio, int ch) noexcept;
}
