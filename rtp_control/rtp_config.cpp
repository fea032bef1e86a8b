#include "rtp_control/rtp_config.h"

#include "common/eqpmng_if.h"
#include "rtp_control/rtp_log.h"
#include "settings/labelname.h"
#include "settings/screen_read.h"

#include <cstddef>
#include <cstring>

namespace
{

constexpr const char* kUnit = "rtp_config";
RtpCtrlProcessSetting_s _processSetting{};

using settings::NgList;

void ReportRejected(const NGINFO& ng)
{
    settings::LogRejected(ng, [](const char* line) { RTP_LOG(LOG_LV_ERR, "%s", line); });
    if (ng.Length != 0)
        (void)EqpmngSetFailureInfo();
}

} // namespace

extern "C" {

int InitSettingRtpCtrlProcess() noexcept
{
    if (InitLabels() != 1) {
        RTP_TRACE(kUnit, LOG_LV_ERR, "failed in initial labels");
        return -1;
    }
    return 0;
}

RtpCtrlProcessSetting_s* GetRtpCtrlProcessSetting() noexcept
{
    return &_processSetting;
}

int LoadMasterSettingAudio(AUDIO_DATA* out) noexcept
{
    if (!out)
        return -1;
    if (!settings::ReadScreen(out, ReadConfigAudio, ReportRejected)) {
        RTP_TRACE(kUnit, LOG_LV_ERR, "failed to read AudioData");
        return -1;
    }
    return 0;
}

int LoadMasterSettingMulticastData(MULTICAST_DATA* out) noexcept
{
    if (!out)
        return -1;
    if (!settings::ReadScreen(out, ReadConfigMulticast, ReportRejected)) {
        RTP_TRACE(kUnit, LOG_LV_ERR, "failed to read MulticastData");
        return -1;
    }
    return 0;
}

int LoadMasterSettingMulticastSenders() noexcept
{
    NgList ng;
    MULTICAST_SENDERS rec{};
    bool read = ReadConfigMulticastSenders(&rec, &ng.ng) == 1;
    if (!read)
        RTP_TRACE(kUnit, LOG_LV_ERR, "failed to read the allowed senders");
    ReportRejected(ng.ng);
    _processSetting.multicastSenders = rec;
    for (int i = 0; i < MULTICAST_CHANNELS; ++i) {
        const char* label = MulticastSendersLabel(i + 1);
        bool refused = !read;
        for (std::size_t k = 0; label && k < ng.ng.Length; ++k)
            refused = refused || std::strcmp(NGInfoText(&ng.ng, k), label) == 0;
        _processSetting.sendersRefused[i] = refused;
    }
    return read ? 0 : -1;
}

int LoadMasterSettingRtpCtrlProcess() noexcept
{
    if (LoadMasterSettingAudio(&_processSetting.audioScreen) != 0) {
        RTP_TRACE(kUnit, LOG_LV_ERR, "failed to load Audio Config");
        return -1;
    }
    if (LoadMasterSettingMulticastData(&_processSetting.multicastScreen) != 0) {
        RTP_TRACE(kUnit, LOG_LV_ERR, "failed to load Multicast Config");
        return -1;
    }
    return LoadMasterSettingMulticastSenders();
}

int LoadSettingRtpCtrlProcess(unsigned int screenId) noexcept
{
    int rc = -1;
    if (screenId == LIB_NOTIFY_BUS_SCREEN_ID_AUDIO)
        rc = LoadMasterSettingAudio(&_processSetting.audioScreen);
    else if (screenId == LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST) {
        rc = LoadMasterSettingMulticastData(&_processSetting.multicastScreen);
        if (LoadMasterSettingMulticastSenders() != 0)
            rc = -1;
    }
    if (rc == 0)
        RTP_TRACE(kUnit, LOG_LV_ERR, "succeeded to load Config(screenID[%d])",
                  static_cast<int>(screenId));
    else
        RTP_TRACE(kUnit, LOG_LV_ERR, "failed to load Config(screenID[%d])",
                  static_cast<int>(screenId));
    return rc;
}

int LoadReferenceRtpCtrlSetting() noexcept
{
    return 0;
}

int RtpInputVolume(const AUDIO_DATA* audio, int ch) noexcept
{
    if (!audio || ch < 1 || ch > MULTICAST_CHANNELS)
        return 0;
    // The ten volumes are consecutive 16-bit fields from Input_vol_multicast1.
    std::int16_t v = 0;
    // Channel 3, for example, is read 2 * 2 = 4 bytes past Input_vol_multicast1. This holds only
    // while the ten fields stay adjacent and in channel order in AUDIO_DATA.
    std::memcpy(&v,
                reinterpret_cast<const unsigned char*>(audio) +
                    offsetof(AUDIO_DATA, Input_vol_multicast1) +
                    static_cast<std::size_t>(ch - 1) * sizeof v,
                sizeof v);
    return v;
}

int DiffAudioData(int ch, bool* differs) noexcept
{
    // Cleared before any check, so each failing return leaves the flag false. A null differs is
    // accepted.
    if (differs)
        *differs = false;
    if (ch < 1 || ch > MULTICAST_CHANNELS) {
        RTP_TRACE(kUnit, LOG_LV_ERR, "function parameter error (ch[%d])", ch);
        (void)EqpmngSetFailureInfo();
        return -1;
    }
    AUDIO_DATA fresh{};
    if (LoadMasterSettingAudio(&fresh) != 0) {
        RTP_TRACE(kUnit, LOG_LV_ERR, "failed to load Audio Config");
        return -1;
    }
    // The held record is not updated, so the difference is reported again until the audio screen
    // is reloaded.
    if (differs)
        *differs = RtpInputVolume(&fresh, ch) != RtpInputVolume(&_processSetting.audioScreen, ch);
    return 0;
}

} // extern "C"
