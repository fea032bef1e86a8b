/*
 * Exchanges the speaker, microphone and input level settings with the web server through one table
 * that ties each AUDIO_DATA member to its label. Label building, reading and writing all work from
 * that table, directly or through kScreen, so a single row defines a setting for all three. No
 * state is kept between calls; the caller supplies the record and the NGINFO each time.
 */
#include "settings/ConfigAudioData.h"

#include "settings/labelname.h"
#include "settings/screen_io.h"

namespace
{

using R = AUDIO_DATA;
// Sp_Maoffset alone is WrappedShort, because it can be negative while the web server holds it as a
// 16-bit wrap: -1 is held there as 65535. The input volumes are signed too but use the plain Short
// kind.
constexpr settings::Field kFields[] = {
    QEL_FIELD(R, Sp_Mute, Word, LBL_AUD_SP_MUTE),
    QEL_FIELD(R, Sp_Mavol, Word, LBL_AUD_SP_MAVOL),
    QEL_FIELD(R, Sp_Maoffset, WrappedShort, LBL_AUD_SP_MAOFFSET),
    QEL_FIELD(R, Sp_Buftime, Word, LBL_AUD_SP_BUFTIME),
    QEL_FIELD(R, Mic_Gain, Word, LBL_AUD_MIC_GAIN),
    QEL_FIELD(R, Mic_Mute, Word, LBL_AUD_MIC_MUTE),
    QEL_FIELD(R, Mic_Ecocan, Word, LBL_AUD_MIC_ECOCAN),
    QEL_FIELD(R, Mic_Agc, Word, LBL_AUD_MIC_AGC),
    QEL_FIELD(R, Au_Nocan, Word, LBL_AUD_AU_NOCAN),
    QEL_FIELD(R, Au_Taback, Word, LBL_AUD_AU_TABACK),
    QEL_FIELD(R, Input_vol_multicast1, Short, LBL_AUD_INPUT_VOL_MULTICAST1),
    QEL_FIELD(R, Input_vol_multicast2, Short, LBL_AUD_INPUT_VOL_MULTICAST2),
    QEL_FIELD(R, Input_vol_multicast3, Short, LBL_AUD_INPUT_VOL_MULTICAST3),
    QEL_FIELD(R, Input_vol_multicast4, Short, LBL_AUD_INPUT_VOL_MULTICAST4),
    QEL_FIELD(R, Input_vol_multicast5, Short, LBL_AUD_INPUT_VOL_MULTICAST5),
    QEL_FIELD(R, Input_vol_multicast6, Short, LBL_AUD_INPUT_VOL_MULTICAST6),
    QEL_FIELD(R, Input_vol_multicast7, Short, LBL_AUD_INPUT_VOL_MULTICAST7),
    QEL_FIELD(R, Input_vol_multicast8, Short, LBL_AUD_INPUT_VOL_MULTICAST8),
    QEL_FIELD(R, Input_vol_multicast9, Short, LBL_AUD_INPUT_VOL_MULTICAST9),
    QEL_FIELD(R, Input_vol_multicast10, Short, LBL_AUD_INPUT_VOL_MULTICAST10),
    QEL_FIELD(R, Input_vol_onvif, Short, LBL_AUD_INPUT_VOL_ONVIF),
    QEL_FIELD(R, Input_vol_sip, Short, LBL_AUD_INPUT_VOL_SIP),
};
// 44 bytes of two-byte members make 22, so every member has its row. The count shows a lost row,
// not a row that pairs a member with the wrong label.
static_assert(std::size(kFields) == 22);

constexpr settings::Screen kScreen{"ConfigAudio", "ReadJson_Audio", "WriteJson_Audio", kFields};

} // namespace

PyObject* MakeLabels_Audio(void) noexcept
{
    // release() hands the new tuple on to the caller, who then has to drop the reference.
    return settings::MakeLabelTuple(kFields).release();
}

int ReadConfigAudio(AUDIO_DATA* data, NGINFO* ng) noexcept
{
    return settings::ReadRecord(kScreen, data, ng);
}

int WriteConfigAudio(const AUDIO_DATA* data, NGINFO* ng) noexcept
{
    return settings::WriteScreen(kScreen, data, ng);
}
