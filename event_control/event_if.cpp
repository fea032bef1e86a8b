/*
 * Turns each request into one fixed-size message and queues it with eventMsgSend. The exported
 * functions check their arguments first, so a refused call returns -2 and queues nothing. Most
 * then go through Post, which stamps an envelope and copies the payload into it; the debug and
 * LED-blink requests call Stamp directly. Nothing is kept between calls, and no reply is read
 * here.
 */
#include "event_control/event_if.h"

#include "common/cmn_raii.h"
#include "common/eqpmng_cmn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

// Screen ids a settings update may carry: LIB_NOTIFY_BUS_SCREEN_ID_LOGIN (1) to
// LIB_NOTIFY_BUS_SCREEN_ID_OTHERS (22). The enumeration lives with the settings library,
// which this client (loaded by the web server) does not link.
constexpr std::uint32_t kScreenIdFirst = 1;
constexpr std::uint32_t kScreenIdLast = 22;

// Upper limit of a debug payload: a size of 10 sends 4 bytes, a size of 2 sends 2 and leaves the
// rest zero.
constexpr std::size_t kDebugBytes = 4;

// Every message starts from an all-zero envelope; dat_size stays 0.
template <typename Envelope>
Envelope Stamp(std::uint16_t proc, std::uint32_t kind, std::uint16_t type = 0)
{
    Envelope m{};
    m.snd_time = static_cast<msg_time_t>(time(nullptr));
    m.snd_proc = proc;
    m.snd_type = 0;
    m.msg_kind = kind;
    m.msg_type = type;
    return m;
}

// The envelope type sets the length on the queue, since the whole of it is sent however small the
// payload: a 12-byte name in hw_msg_s still travels as 1216 bytes, zero after the name.
template <typename Envelope, typename Payload>
int Post(std::uint16_t proc, std::uint32_t kind, std::uint16_t type, const Payload& payload)
{
    // A payload that outgrows the envelope's data stops the build instead of overrunning m.data in
    // the memcpy.
    static_assert(sizeof(Payload) <= sizeof(Envelope::data));
    Envelope m = Stamp<Envelope>(proc, kind, type);
    memcpy(m.data, &payload, sizeof payload);
    return eventMsgSend(&m, sizeof m, 0);
}

// A line name travels terminated, whatever the caller's field held.
template <typename NameRecord> int PostName(std::uint32_t kind, const NameRecord* rec)
{
    if (!rec)
        return -2;
    NameRecord out{};
    // One byte longer than the field: a caller's name filling all 12 bytes has no terminator of
    // its own, and the zero in the 13th byte ends it before CopyText reads it.
    char name[HW_FUNC_NAME_SIZE + 1] = {};
    memcpy(name, rec->funcName, sizeof rec->funcName);
    cmn::CopyText(out.funcName, sizeof out.funcName, name);
    return Post<hw_msg_s>(EVENT_SND_PROC_EVENT, kind, 0, out);
}

int PostRunEvent(std::uint16_t type, std::uint32_t pattern, std::int32_t digitalGain)
{
    // Start and stop both pass here, so neither can carry pattern 0. The gain is forwarded
    // unchecked.
    if (pattern == 0)
        return -2;
    return Post<common_msg_s>(EVENT_SND_PROC_EVENT, EVENT_KIND_RUN_EVENT, type,
                              event_run_event_s{pattern, digitalGain});
}

} // namespace

extern "C" {

int SendPlayingState(const event_msg_play_state_s* state) noexcept
{
    if (!state)
        return -2;
    return Post<common_msg_s>(EVENT_SND_PROC_PRICTL, EVENT_KIND_PLAY_STATE, 0, *state);
}

int SendHwLevelState(const event_msg_hw_level_state_s* state) noexcept
{
    if (!state)
        return -2;
    return Post<hw_msg_s>(EVENT_SND_PROC_EVENT, EVENT_KIND_HW_LEVEL_STATE, 0, *state);
}

int SendHwEdgeState(const event_msg_hw_edge_state_s* state) noexcept
{
    return PostName(EVENT_KIND_HW_EDGE_STATE, state);
}

int SendHwBlinkEnd(const event_msg_hw_blink_end_s* state) noexcept
{
    return PostName(EVENT_KIND_HW_BLINK_END, state);
}

int EventDebug(const void* data, std::size_t size) noexcept
{
    if (!data)
        return -2;
    // Post copies a whole typed payload, but here the length is known only at run time, so the
    // envelope is filled by hand.
    common_msg_s m = Stamp<common_msg_s>(EVENT_SND_PROC_DEBUG, EVENT_KIND_DEBUG);
    // Never read past what the caller has.
    memcpy(m.data, data, std::min(size, kDebugBytes));
    int rc = eventMsgSend(&m, sizeof m, 0);
    if (rc != 0)
        printf("<%s>eventMsgSend error[%d]\n", __func__, rc);
    return rc;
}

int SendStartRealTimeEvent(std::uint32_t pattern, std::int32_t digitalGain) noexcept
{
    return PostRunEvent(EVENT_RUN_EVENT_START, pattern, digitalGain);
}

int SendStopRealTimeEvent(std::uint32_t pattern, std::int32_t digitalGain) noexcept
{
    return PostRunEvent(EVENT_RUN_EVENT_STOP, pattern, digitalGain);
}

int SendUpdateSettingToEvent(std::uint32_t screenId) noexcept
{
    // Both ends are inclusive: 1 and 22 pass, 0 and 23 are refused.
    if (screenId < kScreenIdFirst || screenId > kScreenIdLast)
        return -2;
    return Post<common_msg_s>(EVENT_SND_PROC_EVENT, EVENT_KIND_UPDATE_SETTING, 0,
                              event_update_setting_s{screenId});
}

int SendEndBroadcast(std::uint32_t broadcastType) noexcept
{
    if (broadcastType != EVENT_BROADCAST_TYPE_ALL && broadcastType != EVENT_BROADCAST_TYPE_SIP)
        return -2;
    return Post<common_msg_s>(EVENT_SND_PROC_EVENT, EVENT_KIND_BROADCAST_END, 0,
                              event_broadcast_end_s{broadcastType});
}

int SendControlLedBlink() noexcept
{
    // The kind alone is the request; data stays zero.
    common_msg_s m = Stamp<common_msg_s>(EVENT_SND_PROC_EVENT, EVENT_KIND_CONTROL_LED_BLINK);
    return eventMsgSend(&m, sizeof m, 0);
}

} // extern "C"
