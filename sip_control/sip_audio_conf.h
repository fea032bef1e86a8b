// Where the telephony thread sends a call's audio and takes its microphone from: the unit's
// audio output choice in "/etc/qel/audio/output.conf", shared with the other players.
#pragma once

#include <string>
#include <string_view>

enum class SipAudioOutput { Alsa, File, Null };

struct SipAudioConf {
    SipAudioOutput output = SipAudioOutput::File;
    std::string alsaDevice = "default";
    // The caller's audio goes to <fileDir>/sip-call.wav in file mode.
    std::string fileDir = "/tmp/qel_audio";
    // In file and null mode the microphone is this file (silence when it does not exist).
    std::string micFile = "/etc/qel/sip/mic.wav";
};

inline constexpr const char* kSipAudioConfPath = "/etc/qel/audio/output.conf";

// Parses the file's KEY=VALUE lines (OUTPUT, ALSA_DEVICE, FILE_DIR, SIP_MIC_FILE); unknown
// keys and unsafe values are ignored. `hasSoundCard` settles OUTPUT=auto (and a missing or
// unknown OUTPUT).
SipAudioConf SipParseAudioConf(std::string_view text, bool hasSoundCard);
// Reads the unit's file (defaults when it is missing) and looks for a playback device.
SipAudioConf SipReadAudioConf(const char* path = kSipAudioConfPath);
